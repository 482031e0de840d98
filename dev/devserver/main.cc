// ozmo-devserver: the development management server, and the client of its control endpoint.
#include <pthread.h>

#include <csignal>
#include <iostream>

#include "devserver/options.h"
#include "devserver/server.h"

namespace {

using ozmo::devserver::Invocation;

// Runs the server until SIGINT or SIGTERM. Gives the exit code: 1 when the server cannot start, 0
// after a stop by signal.
int serve(const ozmo::devserver::ServerOptions& options) {
  // Blocked before any thread starts, so every thread inherits the mask and sigwait alone takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  ozmo::devserver::Server server(options, std::cout);
  if (auto ok = server.Start(); !ok) {
    std::cerr << "ozmo-devserver: " << ok.error().text() << std::endl;
    return 1;
  }
  int sig = 0;
  // A signal that came while the server was starting stays pending because of the mask, and is
  // taken here at once.
  sigwait(&stop_signals, &sig);
  std::cout << "ozmo-devserver: " << (sig == SIGINT ? "SIGINT" : "SIGTERM") << ", stopping" << std::endl;
  server.Stop();
  return 0;
}

}  // namespace

// Exit code 2 means a bad command line, which keeps it apart from the 1 of a failed start. Help
// and control commands return inside the switch; only the serve kind breaks out of it and goes on
// to start a server.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto inv = ozmo::devserver::ParseCommandLine(args);
  if (!inv) {
    std::cerr << "ozmo-devserver: " << inv.error().text() << " (ozmo-devserver -h shows the usage)"
              << std::endl;
    return 2;
  }
  switch (inv->kind) {
    case Invocation::Kind::kHelp:
      std::cout << ozmo::devserver::Usage();
      return 0;
    case Invocation::Kind::kCommand:
      return ozmo::devserver::RunControlCommand(static_cast<uint16_t>(inv->control_port), inv->command,
                                                std::cout, std::cerr);
    case Invocation::Kind::kServe:
      break;
  }
  return serve(inv->server);
}
