/*
 * Turns the argument list into an Invocation or a usage error. ParseCommandLine makes one pass
 * that stores flag values and collects the remaining words, then gives the words to parseCommand,
 * which picks serving or a control command and tries parseFault for verbs it does not know itself.
 * Checks that depend on the kind of invocation come last, because flags may stand before or after
 * the command word.
 */
#include "devserver/options.h"

#include <fmt/format.h>

#include <charconv>
#include <climits>
#include <cstddef>
#include <optional>
#include <set>

#include "devserver/objects.h"

namespace ozmo::devserver {

namespace {

// The upgrade type sent when the command line gives none.
constexpr std::string_view kAgentType = "OZMO_AGENT";
constexpr int64_t kMaxTimeoutSeconds = 600;

// Accepts a whole decimal number and nothing else: "-5" parses, while "", "+5", " 5", "12x" and a
// number too large for 64 bits give nothing. Callers check the range themselves.
std::optional<int64_t> parseInt(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// `min` is the lowest port the flag allows. The upper bound of 65535 is what lets callers narrow
// the result to uint16_t without loss.
tools::Result<int> parsePort(std::string_view flag, std::string_view text, int min) {
  auto v = parseInt(text);
  if (!v || *v < min || *v > 65535)
    return tools::Failf("--{} wants a port number from {} to 65535, not {}", flag, min, text);
  return static_cast<int>(*v);
}

// "10", "10s" or "500ms".
tools::Result<std::chrono::milliseconds> parseTimeout(std::string_view text) {
  std::string_view digits = text;
  int64_t scale = 1000;
  // "ms" is tested before "s" because "500ms" ends in both. A bare "ms" is too short for this
  // branch, loses its "s" in the next one, and then fails to parse as "m".
  if (digits.size() > 2 && digits.substr(digits.size() - 2) == "ms") {
    digits.remove_suffix(2);
    scale = 1;
  } else if (digits.size() > 1 && digits.back() == 's') {
    digits.remove_suffix(1);
  }
  auto v = parseInt(digits);
  // The limit is divided by the scale instead of multiplying the input, so a huge number cannot
  // overflow. For seconds the bound is 600 * 1000 / 1000 = 600, for milliseconds 600000; "601" is
  // refused and "600000ms" accepted.
  if (!v || *v <= 0 || *v > kMaxTimeoutSeconds * 1000 / scale) {
    return tools::Failf("--timeout wants a duration like 10, 10s or 500ms up to {}s, not {}",
                        kMaxTimeoutSeconds, text);
  }
  return std::chrono::milliseconds(*v * scale);
}

// The fault verbs: refuse|hold [HANDLER...], drop [N] [HANDLER...], delay MS, new-cid [on|off], normal.
// Nothing when the verb is none of them.
std::optional<tools::Result<FaultCommand>> parseFault(const std::vector<std::string>& words) {
  // `words` must not be empty; parseCommand has dealt with that case before it calls here.
  const std::string& verb = words[0];
  FaultCommand command;
  command.fault = verb;
  // Index of the first handler word; it moves to 2 when a count follows "drop".
  size_t next = 1;
  if (verb == kFaultDrop && words.size() > 1) {
    // A word that is not a number is no error here but the first handler: "drop 3 ping" sets count
    // 3 and handler ping, "drop ping" leaves the count at its default. A handler whose name is all
    // digits therefore cannot come first without a count before it.
    if (auto count = parseInt(words[1]); count) {
      if (*count <= 0 || *count > INT32_MAX)
        return tools::Result<FaultCommand>(
            tools::Fail("usage: ozmo-devserver drop [N] [HANDLER...] (N from 1)"));
      command.count = *count;
      next = 2;
    }
  }
  if (verb == kFaultRefuse || verb == kFaultHold || verb == kFaultDrop) {
    // With no words left the set stays empty, which the usage text describes as applying to calls
    // in general.
    command.handlers.insert(words.begin() + static_cast<ptrdiff_t>(next), words.end());
    return command;
  }
  if (verb == kFaultDelay) {
    // A missing or surplus argument is folded into the "not a number" case, so one check gives the
    // usage error for them all.
    auto ms = words.size() == 2 ? parseInt(words[1]) : std::nullopt;
    if (!ms || *ms < 0 || *ms > kMaxFaultDelayMs)
      return tools::Result<FaultCommand>(
          tools::Failf("usage: ozmo-devserver delay MS (0 to {})", kMaxFaultDelayMs));
    command.ms = *ms;
    return command;
  }
  if (verb == kFaultNewCid) {
    if (words.size() > 2 || (words.size() == 2 && words[1] != "on" && words[1] != "off"))
      return tools::Result<FaultCommand>(tools::Fail("usage: ozmo-devserver new-cid [on|off]"));
    // A bare "new-cid" means on. The check above has left only "on" and "off" as possible
    // arguments.
    command.on = words.size() == 1 || words[1] == "on";
    return command;
  }
  if (verb == kFaultNormal) {
    if (words.size() != 1) return tools::Result<FaultCommand>(tools::Fail("usage: ozmo-devserver normal"));
    return command;
  }
  // Distinct from an error: nothing tells the caller to report an unknown command, whereas an
  // error inside the optional means a known verb used wrongly.
  return std::nullopt;
}

// Fills `inv.kind` and, for a command, `inv.command`. A command ends up in one of three forms: a
// handler with params, a path to get, or a fault to set. The cid and timeout in the same struct
// were already set by flags and are left alone.
tools::Result<void> parseCommand(const std::vector<std::string>& words, Invocation& inv) {
  if (words.empty() || words[0] == "serve") {
    if (words.size() > 1) return tools::Failf("serve takes no arguments, got {}", words[1]);
    inv.kind = Invocation::Kind::kServe;
    return {};
  }
  const std::string& verb = words[0];
  // The number of arguments after the verb; the usage checks below count with it.
  const size_t n = words.size() - 1;
  ControlCommand& cmd = inv.command;
  inv.kind = Invocation::Kind::kCommand;
  if (verb == "ping") {
    if (n != 0) return tools::Fail("usage: ozmo-devserver ping");
    cmd.handler = "ping";
  } else if (verb == "switch") {
    if (n != 2) return tools::Fail("usage: ozmo-devserver switch start|stop NAME");
    cmd.handler = "switch";
    cmd.params = {{"cmd", words[1]}, {"name", words[2]}};
  } else if (verb == "upgrade") {
    if (n != 2 && n != 3) return tools::Fail("usage: ozmo-devserver upgrade VERSION MD5 [TYPE]");
    cmd.handler = "upgrade";
    cmd.params = {
        {"version", words[1]}, {"md5", words[2]}, {"type", n == 3 ? words[3] : std::string(kAgentType)}};
  } else if (verb == "call") {
    if (n < 1 || words[1].empty()) return tools::Fail("usage: ozmo-devserver call HANDLER [KEY=VALUE...]");
    cmd.handler = words[1];
    for (size_t i = 2; i < words.size(); ++i) {
      // Splits at the first "=", so "a=b=c" gives key "a" and value "b=c". An empty value ("a=")
      // is allowed, an empty key is not, and a repeated key keeps its last value.
      const size_t eq = words[i].find('=');
      if (eq == std::string::npos || eq == 0)
        return tools::Failf("call wants KEY=VALUE params, not {}", words[i]);
      cmd.params[words[i].substr(0, eq)] = words[i].substr(eq + 1);
    }
  } else if (verb == "status" || verb == "shipping" || verb == "faults") {
    if (n != 0) return tools::Failf("usage: ozmo-devserver {}", verb);
    // The verb doubles as the path, "status" becoming "/status", so a verb added to this branch
    // needs an endpoint of the same name.
    cmd.get = "/" + verb;
  } else if (auto fault = parseFault(words); fault.has_value()) {
    // `fault` is an optional around a Result: the first `*` reaches the Result, which may be an
    // error, and the second reaches the command.
    if (!*fault) return tools::Fail(fault->error());
    cmd.set_fault = true;
    cmd.fault = std::move(**fault);
  } else {
    return tools::Failf("unknown command {}", verb);
  }
  return {};
}

}  // namespace

// The defaults are filled in by position, so a new placeholder in the text needs its argument at
// the same place in the list at the end. A literal brace in the text would have to be doubled.
std::string Usage() {
  return fmt::format(
      R"(Usage:
  ozmo-devserver [flags]                        serve agents (Ctrl-C or SIGTERM stops it)
  ozmo-devserver [flags] ping                   ask the agent for a ping
  ozmo-devserver [flags] switch start|stop NAME start or stop an agent service ("_all" for every one)
  ozmo-devserver [flags] upgrade VERSION MD5 [TYPE]
                                                send an upgrade command (TYPE defaults to {})
  ozmo-devserver [flags] call HANDLER [KEY=VALUE...]
                                                send any server call
  ozmo-devserver [flags] status                 connected agents, cids and counts as JSON
  ozmo-devserver [flags] shipping               shipped lines per did and handler as JSON
Faults of the server (each prints the fault switch's new state; "faults" prints it):
  ozmo-devserver [flags] refuse [HANDLER...]    answer calls (of these handlers) with Success false
  ozmo-devserver [flags] hold [HANDLER...]      leave calls unanswered
  ozmo-devserver [flags] drop [N] [HANDLER...]  close the connection of each call (the next N only)
  ozmo-devserver [flags] delay MS               answer every call MS milliseconds late (0: on time)
  ozmo-devserver [flags] new-cid [on|off]       hand out a new cid on every handshake
  ozmo-devserver [flags] normal                 all faults off
  ozmo-devserver [flags] faults                 the fault switch as JSON
Commands print the agent's Response JSON and exit 0 when it says Success true, else 1.

Flags:
  --addr HOST          address agents connect to (default {})
  --port N             gateway port (default {}; 0 takes a free one)
  --control-port N     control endpoint port on 127.0.0.1 (default {}; serving: 0 takes a free one)
  --no-control         serve without a control endpoint
  --out DIR            output directory (default ./{})
  --tls-cert FILE      serve TLS with this PEM certificate chain (needs --tls-key)
  --tls-key FILE       the PEM private key of --tls-cert
  --quiet              no line per call on standard output
  --objects DIR        serve the files under DIR by object key (GET /KEY) on 127.0.0.1
  --objects-port N     object store port (default {}; 0 takes a free one)
  --objects-tls-cert FILE, --objects-tls-key FILE
                       serve the objects over HTTPS with this PEM certificate chain and key
  --web                serve the web view on 127.0.0.1 (port {})
  --web-port N         the web view's port; implies --web (0 takes a free one)
  --max-connections N  connections served at once; more are closed on arrival (default {})
  --cid CID            commands: the agent to send to (default: the one that spoke last)
  --timeout T          commands: how long to wait for the reply, e.g. 10, 10s, 500ms (default 10s)
  -h, --help           this text
)",
      kAgentType, kDefaultHost, kDefaultPort, kDefaultControlPort, kDefaultOutDir, kDefaultObjectsPort,
      kDefaultWebPort, kDefaultMaxConnections);
}

// When a flag is repeated, the last value wins. The first mistake met ends the parse, so errors in
// flags are reported before errors in the command words.
tools::Result<Invocation> ParseCommandLine(const std::vector<std::string>& args) {
  Invocation inv;
  std::vector<std::string> words;
  bool flags_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" and an empty argument count as words. After "--" even arguments with a dash do,
    // which is how a call can pass a param such as "-x=1".
    if (flags_done || arg.size() < 2 || arg[0] != '-') {
      words.push_back(arg);
      continue;
    }
    if (arg == "--") {
      flags_done = true;
      continue;
    }
    // Drops one or two dashes, so "-port" and "--port" are the same flag.
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    // Only the first "=" splits, so a value may contain more of them. "--out=" gives an empty
    // value, which differs from no value at all.
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // Help wins at once: whatever follows is not looked at, though a mistake before it has already
    // been returned.
    if (name == "h" || name == "help") {
      inv.kind = Invocation::Kind::kHelp;
      return inv;
    }
    const bool boolean = name == "quiet" || name == "no-control" || name == "web";
    if (boolean) {
      if (value) return tools::Failf("--{} takes no value", name);
      if (name == "quiet") inv.server.quiet = true;
      // A negative port stands for no control endpoint. Only the server's copy changes; the port
      // that commands connect to stays as it was.
      if (name == "no-control") inv.server.control_port = -1;
      // Sets the default only while the port is still negative, so "--web-port 8000 --web" keeps
      // 8000. In the other order the later flag overwrites the default.
      if (name == "web" && inv.server.web_port < 0) inv.server.web_port = kDefaultWebPort;
      continue;
    }
    // A flag that takes a value must be listed here and also have a branch in the chain below. The
    // list is checked before a value is fetched, so an unknown last flag is reported as unknown
    // and not as lacking a value.
    static const std::set<std::string> kValueFlags = {
        "addr",     "port",           "control-port", "out",          "tls-cert",         "tls-key",
        "cid",      "timeout",        "objects",      "objects-port", "objects-tls-cert", "objects-tls-key",
        "web-port", "max-connections"};
    if (kValueFlags.count(name) == 0) return tools::Failf("unknown flag --{}", name);
    if (!value) {
      if (i + 1 >= args.size()) return tools::Failf("--{} needs a value", name);
      // Takes the next argument whatever it looks like, even one with a dash: "--cid --quiet" sets
      // the cid to "--quiet". The increment keeps the loop from reading it again.
      value = args[++i];
    }
    if (name == "addr") {
      if (value->empty()) return tools::Fail("--addr needs a host");
      inv.server.host = *value;
    } else if (name == "port") {
      auto port = parsePort(name, *value, 0);
      if (!port) return tools::Fail(port.error());
      inv.server.port = static_cast<uint16_t>(*port);
    } else if (name == "control-port") {
      auto port = parsePort(name, *value, 0);
      if (!port) return tools::Fail(port.error());
      // Both copies are set because the kind of invocation is not known yet: the first is where a
      // server listens, the second where a command connects.
      inv.server.control_port = *port;
      inv.control_port = *port;
    } else if (name == "max-connections") {
      auto n = parseInt(*value);
      if (!n || *n < 1 || *n > static_cast<int64_t>(kMaxMaxConnections))
        return tools::Failf("--max-connections wants a number from 1 to {}, not {}", kMaxMaxConnections,
                            *value);
      inv.server.max_connections = static_cast<size_t>(*n);
    } else if (name == "out") {
      if (value->empty()) return tools::Fail("--out needs a directory");
      inv.server.out_dir = *value;
    } else if (name == "tls-cert") {
      inv.server.tls_cert = *value;
    } else if (name == "tls-key") {
      inv.server.tls_key = *value;
    } else if (name == "objects") {
      if (value->empty()) return tools::Fail("--objects needs a directory");
      inv.server.objects_dir = *value;
    } else if (name == "objects-port") {
      auto port = parsePort(name, *value, 0);
      if (!port) return tools::Fail(port.error());
      inv.server.objects_port = static_cast<uint16_t>(*port);
    } else if (name == "objects-tls-cert") {
      inv.server.objects_tls_cert = *value;
    } else if (name == "objects-tls-key") {
      inv.server.objects_tls_key = *value;
    } else if (name == "web-port") {
      auto port = parsePort(name, *value, 0);
      if (!port) return tools::Fail(port.error());
      inv.server.web_port = *port;
    } else if (name == "cid") {
      inv.command.cid = *value;
    } else if (name == "timeout") {
      auto timeout = parseTimeout(*value);
      if (!timeout) return tools::Fail(timeout.error());
      inv.command.timeout = *timeout;
    }
  }
  // Runs after the loop because words may be spread between flags, as in "switch --port 9 start
  // NAME".
  if (auto ok = parseCommand(words, inv); !ok) return tools::Fail(ok.error());
  // The comparison is true when exactly one of the two is given. Commands do not use these files,
  // so the pair is checked only for serving.
  if (inv.kind == Invocation::Kind::kServe && inv.server.tls_cert.empty() != inv.server.tls_key.empty()) {
    return tools::Fail("--tls-cert and --tls-key go together");
  }
  if (inv.kind == Invocation::Kind::kServe &&
      inv.server.objects_tls_cert.empty() != inv.server.objects_tls_key.empty()) {
    return tools::Fail("--objects-tls-cert and --objects-tls-key go together");
  }
  // Port 0 suits a server, which can take a free port, but gives a command nothing to connect to.
  if (inv.kind == Invocation::Kind::kCommand && inv.control_port <= 0) {
    return tools::Fail("commands need the server's --control-port (1 to 65535)");
  }
  return inv;
}

}  // namespace ozmo::devserver
