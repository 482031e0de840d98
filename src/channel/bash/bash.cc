/*
 * Turns a script path and its arguments into one quoted shell command line and maps the outcome to
 * an ExecResult. ExecScript makes its checks before anything starts, then quotes each word, picks
 * the time limit from the context and runs the shell.
 */
#include "channel/bash/bash.h"

#include "tools/command.h"
#include "tools/file.h"

namespace ozmo::channel::bash {

Channel::Channel(std::chrono::milliseconds background_limit) : background_limit_(background_limit) {}

Channel& GetInstance() {
  static Channel* const channel = new Channel();  // Used by tasks until exit.
  return *channel;
}

std::string QuoteWord(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // A single-quoted shell string cannot hold a quote, so it is closed, an escaped quote added
      // and a new one opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

ExecResult Channel::ExecScript(const service::Context& ctx, const std::string& script,
                               const std::vector<std::string>& args) const {
  if (!tools::IsExist(script))
    return ExecResult{.output = "", .error = script + " not found", .success = false};
  // A NUL byte would silently cut the command line short.
  for (const auto& arg : args) {
    if (arg.find('\0') != std::string::npos) {
      return ExecResult{.output = "", .error = "an argument holds a NUL byte", .success = false};
    }
  }
  std::string line = QuoteWord(script);
  for (const auto& arg : args) line += " " + QuoteWord(arg);
  // Compared by address: any other context object runs without a limit and ends early only through
  // its token.
  const auto limit = &ctx == &service::Background() ? background_limit_ : tools::kNoTimeout;
  tools::CommandResult run = tools::RunCommand({kShell, "-c", line}, limit, ctx.token());
  ExecResult result{.output = std::move(run.output), .error = "", .success = run.status.has_value()};
  if (!run.status) result.error = run.status.error().text();
  return result;
}

}  // namespace ozmo::channel::bash
