/*
 * Lets the development server misbehave on command, so that an agent can be tried against
 * refusals, held or dropped requests, delays and a changed cid. A JSON body becomes a FaultCommand
 * in ParseFaultCommand, Apply stores it in the switch, and Decide, TakeDelay and NewCid read it
 * back. One of refuse, hold or drop is active at a time, while the delay and the new-cid flag are
 * set independently beside it. One mutex guards the whole state, including the counters that State
 * reports.
 */
#include "devserver/faults.h"

#include <fmt/format.h>

namespace ozmo::devserver {

namespace {

using nlohmann::json;

std::string_view modeName(FaultAction mode) {
  switch (mode) {
    case FaultAction::kRefuse:
      return kFaultRefuse;
    case FaultAction::kHold:
      return kFaultHold;
    case FaultAction::kDrop:
      return kFaultDrop;
    case FaultAction::kServe:
      break;
  }
  // Serving is reported under the same name as the command that restores it.
  return kFaultNormal;
}

// These are the faults that Apply stores as a mode; the delay and new-cid faults act without
// regard to a handler.
bool takesHandlers(std::string_view fault) {
  return fault == kFaultRefuse || fault == kFaultHold || fault == kFaultDrop;
}

// Absent and null both read as 0, so a caller that must tell a missing number from a zero has to
// look at the document itself. `max` is inclusive.
tools::Result<int64_t> wholeNumber(const json& doc, const char* name, int64_t max) {
  auto it = doc.find(name);
  if (it == doc.end() || it->is_null()) return int64_t{0};
  if (!it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() > max) {
    return tools::Failf("\"{}\" must be a whole number from 0 to {}", name, max);
  }
  return it->get<int64_t>();
}

}  // namespace

tools::Result<FaultCommand> ParseFaultCommand(std::string_view body) {
  json doc;
  try {
    // Only the parsing is inside the try, so each get further down needs its type check first, or
    // it would throw out of this function.
    doc = json::parse(body);
  } catch (const std::exception& e) {
    return tools::Failf("the body is not JSON: {}", e.what());
  }
  if (!doc.is_object()) return tools::Fail("the body is not a JSON object");
  FaultCommand command;
  auto fault = doc.find("fault");
  if (fault == doc.end() || !fault->is_string()) return tools::Fail("\"fault\" must be a string");
  command.fault = fault->get<std::string>();
  // Apply relies on this check: its last branch treats a name it does not recognise as a drop.
  if (!takesHandlers(command.fault) && command.fault != kFaultDelay && command.fault != kFaultNewCid &&
      command.fault != kFaultNormal) {
    return tools::Failf("unknown fault \"{}\" (refuse, hold, drop, delay, new-cid or normal)", command.fault);
  }
  if (auto handlers = doc.find("handlers"); handlers != doc.end() && !handlers->is_null()) {
    if (!takesHandlers(command.fault)) return tools::Failf("\"{}\" takes no handlers", command.fault);
    if (!handlers->is_array()) return tools::Fail("\"handlers\" must be an array of names");
    for (const auto& h : *handlers) {
      if (!h.is_string() || h.get<std::string>().empty())
        return tools::Fail("\"handlers\" must be an array of names");
      command.handlers.insert(h.get<std::string>());
    }
  }
  // The numbers are read for each kind of fault, but Apply uses count only for a drop and ms only
  // for a delay.
  auto count = wholeNumber(doc, "count", INT32_MAX);
  if (!count) return tools::Fail(count.error());
  command.count = *count;
  auto ms = wholeNumber(doc, "ms", kMaxFaultDelayMs);
  if (!ms) return tools::Fail(ms.error());
  command.ms = *ms;
  // A missing ms has already been read as 0, hence the look at the key. An explicit 0 is accepted
  // and turns the delay off.
  if (command.fault == kFaultDelay && !doc.contains("ms")) return tools::Fail("\"delay\" needs \"ms\"");
  if (auto on = doc.find("on"); on != doc.end() && !on->is_null()) {
    if (!on->is_boolean()) return tools::Fail("\"on\" must be true or false");
    command.on = on->get<bool>();
  }
  return command;
}

// Writes only the fields that the fault uses. This matters for handlers, since ParseFaultCommand
// refuses even an empty array on a fault that takes none.
json FaultCommandJson(const FaultCommand& command) {
  json doc = {{"fault", command.fault}};
  if (takesHandlers(command.fault)) doc["handlers"] = command.handlers;
  if (command.fault == kFaultDrop) doc["count"] = command.count;
  if (command.fault == kFaultDelay) doc["ms"] = command.ms;
  if (command.fault == kFaultNewCid) doc["on"] = command.on;
  return doc;
}

void FaultSwitch::Apply(const FaultCommand& command) {
  std::lock_guard lock(mu_);
  // Moves on with each command, even one that repeats the current state.
  ++generation_;
  const std::string_view f = command.fault;
  // Clears the faults but keeps the refused, held, dropped and delayed totals, which run on across
  // commands.
  if (f == kFaultNormal) {
    mode_ = FaultAction::kServe;
    handlers_.clear();
    drops_left_ = 0;
    delay_ = std::chrono::milliseconds(0);
    new_cid_ = false;
  } else if (f == kFaultDelay) {
    delay_ = std::chrono::milliseconds(command.ms);
  } else if (f == kFaultNewCid) {
    new_cid_ = command.on;
  } else {
    // A new mode replaces the previous one along with its handlers and remaining drops; the delay
    // and new-cid settings stay as they were.
    mode_ = f == kFaultRefuse ? FaultAction::kRefuse
            : f == kFaultHold ? FaultAction::kHold
                              : FaultAction::kDrop;
    handlers_ = command.handlers;
    drops_left_ = mode_ == FaultAction::kDrop ? command.count : 0;
  }
}

FaultAction FaultSwitch::Decide(std::string_view handler) {
  std::lock_guard lock(mu_);
  if (mode_ == FaultAction::kServe) return mode_;
  // An empty set means the mode applies to every handler. A handler outside a non-empty set is
  // served and not counted.
  if (!handlers_.empty() && handlers_.count(std::string(handler)) == 0) return FaultAction::kServe;
  // Copied because the last limited drop resets mode_ below, yet that request must still be
  // answered with kDrop.
  const FaultAction action = mode_;
  switch (action) {
    case FaultAction::kRefuse:
      ++refused_;
      break;
    case FaultAction::kHold:
      ++held_;
      break;
    case FaultAction::kDrop:
      // With a count of 2 the first drop leaves 1, the second leaves 0 and restores serving, and
      // the third request is served. A count of 0 never enters the branch below, so dropping goes
      // on until another command.
      ++dropped_;
      // The last of a limited count of drops turns the switch back to serving.
      if (drops_left_ > 0 && --drops_left_ == 0) {
        mode_ = FaultAction::kServe;
        handlers_.clear();
        // The switch changed without a command, so the generation moves here as well.
        ++generation_;
      }
      break;
    case FaultAction::kServe:
      break;
  }
  return action;
}

// Counts a delayed request each time it gives a non-zero delay; Delay reads the same value without
// counting.
std::chrono::milliseconds FaultSwitch::TakeDelay() {
  std::lock_guard lock(mu_);
  if (delay_.count() > 0) ++delayed_;
  return delay_;
}

std::chrono::milliseconds FaultSwitch::Delay() const {
  std::lock_guard lock(mu_);
  return delay_;
}

bool FaultSwitch::NewCid() const {
  std::lock_guard lock(mu_);
  return new_cid_;
}

uint64_t FaultSwitch::Generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

json FaultSwitch::State() const {
  std::lock_guard lock(mu_);
  // Stays null unless a limited drop is running, so a drop without a limit is not shown as having
  // 0 left.
  json drops_left = nullptr;
  if (mode_ == FaultAction::kDrop && drops_left_ > 0) drops_left = drops_left_;
  return {{"mode", modeName(mode_)}, {"handlers", handlers_},
          {"dropsLeft", drops_left}, {"delayMs", delay_.count()},
          {"newCid", new_cid_},      {"refused", refused_},
          {"held", held_},           {"dropped", dropped_},
          {"delayed", delayed_}};
}

}  // namespace ozmo::devserver
