// The command line of ozmo-devserver: without a command word it serves; with one (ping, switch, upgrade,
// call, status) it sends that command to a running server's control endpoint. Pure functions.
#pragma once

#include <string>
#include <vector>

#include "devserver/control.h"
#include "devserver/server.h"
#include "tools/result.h"

namespace ozmo::devserver {

struct Invocation {
  enum class Kind { kServe, kCommand, kHelp };
  Kind kind = Kind::kServe;
  ServerOptions server;    // kServe.
  ControlCommand command;  // kCommand, sent to 127.0.0.1:control_port.
  int control_port = kDefaultControlPort;
};

// `args` are the arguments after the program name. Flags take "--name value" or "--name=value" (one dash
// works too) and may stand anywhere; "--" ends the flags. The error text describes a usage mistake.
tools::Result<Invocation> ParseCommandLine(const std::vector<std::string>& args);

// The text -h prints.
std::string Usage();

}  // namespace ozmo::devserver
