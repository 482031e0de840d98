// Faults the development server can be switched into, so that a person or a test sees how the agent
// copes with a server that refuses, hangs, drops its connections, answers late or hands out a new cid on
// every handshake. One switch per server; every member is safe for concurrent use.
//
// The faults touch the agent's calls only (gateway heartbeats are echoed as always, and the replies of the
// agent to server calls are taken as always). Refusing, holding and dropping exclude one another; a delay
// and the new-cid switch go with any of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "tools/result.h"

namespace ozmo::devserver {

// The names of the faults in the control endpoint's documents and on the command line.
inline constexpr std::string_view kFaultRefuse = "refuse";
inline constexpr std::string_view kFaultHold = "hold";
inline constexpr std::string_view kFaultDrop = "drop";
inline constexpr std::string_view kFaultDelay = "delay";
inline constexpr std::string_view kFaultNewCid = "new-cid";
inline constexpr std::string_view kFaultNormal = "normal";

// The Error text of a refused call.
inline constexpr std::string_view kRefusedError = "refused by the devserver (fault switch)";
// Longest delay a caller may ask for.
inline constexpr int64_t kMaxFaultDelayMs = 10 * 60 * 1000;

// One change of the switch, as POST /faults takes it:
//   {"fault":"refuse"|"hold", "handlers":[...]}  every call, or only calls of these handlers
//   {"fault":"drop", "handlers":[...], "count":N} close the connection of each such call instead of
//                                                  serving it; after N drops the switch is normal again
//   {"fault":"delay", "ms":N}                     every answer N ms late (0: on time)
//   {"fault":"new-cid", "on":true|false}          a new cid on every handshake
//   {"fault":"normal"}                            all of the above off
struct FaultCommand {
  std::string fault;
  std::set<std::string> handlers;
  int64_t count = 0;  // drop: 0 without end.
  int64_t ms = 0;
  bool on = true;
};

// The command in a POST /faults body, or a text saying what is wrong with it.
tools::Result<FaultCommand> ParseFaultCommand(std::string_view body);
nlohmann::json FaultCommandJson(const FaultCommand& command);

// What to do with one call of the agent.
enum class FaultAction { kServe, kRefuse, kHold, kDrop };

class FaultSwitch {
 public:
  FaultSwitch() = default;
  FaultSwitch(const FaultSwitch&) = delete;
  FaultSwitch& operator=(const FaultSwitch&) = delete;

  void Apply(const FaultCommand& command);

  // Decides for one call of `handler` and counts it; a drop uses up one of a limited count.
  FaultAction Decide(std::string_view handler);
  // The delay of every answer; counts one delayed answer when not zero.
  std::chrono::milliseconds TakeDelay();
  // The current delay, uncounted (a delayed answer looks again after a change of the switch).
  std::chrono::milliseconds Delay() const;
  bool NewCid() const;
  // Changes with every Apply.
  uint64_t Generation() const;

  // {"mode","handlers","dropsLeft","delayMs","newCid","refused","held","dropped","delayed"}.
  nlohmann::json State() const;

 private:
  mutable std::mutex mu_;  // Guards the state below.
  FaultAction mode_ = FaultAction::kServe;
  std::set<std::string> handlers_;  // Empty: every handler.
  int64_t drops_left_ = 0;          // kDrop: 0 without end.
  std::chrono::milliseconds delay_{0};
  bool new_cid_ = false;
  uint64_t generation_ = 0;
  // Since the server started.
  uint64_t refused_ = 0;
  uint64_t held_ = 0;
  uint64_t dropped_ = 0;
  uint64_t delayed_ = 0;
};

}  // namespace ozmo::devserver
