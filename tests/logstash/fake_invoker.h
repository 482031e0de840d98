// A stand-in for the transport: records every report and answers as told. Safe for concurrent use.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "transport/invoker.h"

namespace ozmo::logstash::testing {

struct SentReport {
  transport::Uri uri;
  transport::Request request;
  std::vector<std::string> lines;  // "msgs" decoded.
};

class FakeInvoker final : public transport::RequestInvoker {
 public:
  enum class Answer { kOk, kRefuse, kNoAnswer };

  // Answers for the next calls, in order; once used up every call succeeds.
  void Queue(std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    answers_.insert(answers_.end(), answers.begin(), answers.end());
  }

  // Runs inside every call, before it is answered (without the fake's lock).
  void OnInvoke(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }

  tools::Result<transport::Response> Invoke(const transport::Uri& uri, transport::Request& request) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      hook = hook_;
    }
    if (hook) hook();
    std::lock_guard lock(mu_);
    Answer a = Answer::kOk;
    if (!answers_.empty()) {
      a = answers_.front();
      answers_.pop_front();
    }
    if (a == Answer::kNoAnswer) return tools::Fail("request timeout");
    transport::Response r;
    r.Success = a == Answer::kOk;
    r.Code = r.Success ? 200 : 601;
    r.Error = r.Success ? "" : "refused";
    if (r.Success) {
      SentReport s{uri, request, {}};
      for (auto& m : nlohmann::json::parse(request.Params.at("msgs")))
        s.lines.push_back(m.get<std::string>());
      sent_.push_back(std::move(s));
    }
    ++calls_;
    return r;
  }

  std::vector<SentReport> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Every accepted line, in arrival order.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (auto& s : Sent()) out.insert(out.end(), s.lines.begin(), s.lines.end());
    return out;
  }
  int Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<Answer> answers_;
  std::function<void()> hook_;
  std::vector<SentReport> sent_;
  int calls_ = 0;
};

}  // namespace ozmo::logstash::testing
