/*
 * Passes the command line to Run; when that returns, the process exits with status 0.
 */
#include "main/agent.h"

int main(int argc, char** argv) { ozmo::main::Run(argc, argv); }
