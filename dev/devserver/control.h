// The control endpoint of the development server and its client. The endpoint is HTTP on 127.0.0.1 only
// (it has no authentication) and passes the checks of LoopbackEndpoint, so a page of another site cannot
// call an agent through the browser (403 for a Host that is not its loopback name or a POST from another
// origin, 415 for a POST that is not JSON):
//   POST /call    body {"handler":"ping","params":{...},"cid":"","timeoutMs":10000}; 200 with the agent's
//                 Response document as the body, otherwise 4xx/5xx with an error text
//   GET  /status    200 with the server's status as JSON
//   GET  /shipping  200 with the shipped lines per did and handler (ShippingBook)
//   GET  /faults    200 with the state of the fault switch
//   POST /faults    body a FaultCommand document; 200 with the switch's new state, 400 for a bad body
// Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "devserver/faults.h"
#include "devserver/loopback_task.h"
#include "devserver/records.h"
#include "tools/result.h"

namespace ozmo::devserver {

class Server;

class ControlServer {
 public:
  // `server` must outlive this endpoint.
  explicit ControlServer(Server& server);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Binds 127.0.0.1:port (0 takes a free port), serves from a task of its own, and gives the bound port.
  tools::Result<uint16_t> Start(uint16_t port);
  // Stops serving and joins; requests in progress finish first.
  void Stop();

 private:
  Server& server_;
  LoopbackEndpoint endpoint_;  // Last: stopped first.
};

struct ControlCommand {
  std::string get;         // GET this path ("/status", "/shipping", "/faults") instead of a call.
  bool set_fault = false;  // POST /faults with `fault` instead of a call.
  FaultCommand fault;
  std::string handler;
  StringMap params;
  std::string cid;  // Empty: the agent that spoke last.
  std::chrono::milliseconds timeout{10000};
};

// Runs one command against the control endpoint on 127.0.0.1:port. Prints the agent's Response document
// (or the document got or the switch's new state) on `out` and gives 0 when the agent answered with
// Success true (the others: when the endpoint answered 200); prints the reason on `err` and gives 1 when
// the server cannot be reached, no agent answered, the agent answered Success false (whose document is
// still printed on `out`), or the endpoint refused the fault.
int RunControlCommand(uint16_t port, const ControlCommand& command, std::ostream& out, std::ostream& err);

}  // namespace ozmo::devserver
