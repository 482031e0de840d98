#include "main/agent.h"

int main(int argc, char** argv) { return ozmo::main::Run(argc, argv); }
