/*
 * Keeps recent data for each cid in memory and turns it into JSON for the web view. AddLines
 * parses pushed lines into a time-ordered sar history or into the latest process and network
 * snapshots, while AddCall records server calls and their answers. The three Json methods read the
 * same entries, so writers and readers share one mutex. A reader asking for an unknown cid gets an
 * empty result and creates no entry.
 */
#include "devserver/view_book.h"

#include <algorithm>
#include <cmath>

#include "devserver/handlers.h"

namespace ozmo::devserver {

namespace {

using nlohmann::json;

// Figures that are not finite have no JSON form; the chart shows a gap instead.
json number(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

}  // namespace

void ViewBook::AddLines(const std::string& cid, const std::string& handler,
                        const std::vector<std::string>& lines) {
  const bool sar = handler == kSarLog;
  const bool process = handler == kProcessLog;
  const bool network = handler == kNetworkLog;
  // Returning before the lock and the map lookup means a push of another handler creates no entry
  // for its cid.
  if (!sar && !process && !network) return;
  std::lock_guard lock(mu_);
  Entry& e = entries_[cid];
  // A failed line raises the count and replaces the last error text, and the rest of the push is
  // still taken.
  auto skip = [&e](const tools::Error& error) {
    ++e.skipped;
    e.last_error = error.text();
  };
  for (const auto& line : lines) {
    // A reader may meet an empty line after a failed append; it is no record.
    if (line.empty()) continue;
    if (sar) {
      auto s = ParseSarLine(line);
      if (!s) {
        skip(s.error());
        continue;
      }
      // Lines come in file order; one older than the newest (a file shipped again) goes to its place.
      auto at = std::upper_bound(e.sar.begin(), e.sar.end(), s->time,
                                 [](int64_t t, const SarSample& x) { return t < x.time; });
      // upper_bound places a sample after those of equal time: with 10, 20, 30 stored, a new 20
      // goes between 20 and 30. A line shipped twice is therefore stored twice.
      e.sar.insert(at, std::move(*s));
    } else if (process) {
      auto p = ParseProcessLine(line);
      if (!p) {
        skip(p.error());
      } else if (p->time >= e.processes.time) {
        // On equal times the later arrival wins. An older snapshot is dropped without counting as
        // skipped, because it did parse.
        e.processes = std::move(*p);
      }
    } else {
      auto n = ParseNetworkLine(line);
      if (!n) {
        skip(n.error());
      } else if (n->time >= e.network.time) {
        e.network = std::move(*n);
      }
    }
  }
  // Trimming relies on the time order kept above: the back is the newest sample and the front the
  // oldest. The window follows the lines' own times, not the clock. With a newest time of 10000,
  // samples from 6400 on stay and 6399 goes. The size limit then removes further samples from the
  // front, which matters when several share a second.
  if (sar && !e.sar.empty()) {
    const int64_t oldest = e.sar.back().time - kSarWindowSeconds;
    while (!e.sar.empty() && (e.sar.front().time < oldest || e.sar.size() > kMaxSarSamples)) {
      e.sar.pop_front();
    }
  }
}

void ViewBook::AddCall(const std::string& cid, int64_t time, const std::string& handler,
                       const StringMap& params, bool ok, const std::string& answer) {
  std::lock_guard lock(mu_);
  auto& calls = entries_[cid].calls;
  calls.push_front({time, handler, params, ok, answer});
  // One call is added at a time, so dropping one from the back is enough to hold the limit.
  if (calls.size() > kMaxCalls) calls.pop_back();
}

json ViewBook::SarJson(const std::string& cid, int64_t since) const {
  json points = json::array();
  json out = {{"cid", cid}, {"skipped", 0}, {"lastError", ""}};
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(cid); it != entries_.end()) {
    for (const auto& s : it->second.sar) {
      if (s.time < since) continue;
      json values = json::object();
      for (const auto& [name, v] : s.values) values[name] = number(v);
      points.push_back({{"time", s.time}, {"values", std::move(values)}});
    }
    out["skipped"] = it->second.skipped;
    out["lastError"] = it->second.last_error;
  }
  out["points"] = std::move(points);
  return out;
}

json ViewBook::ProcessesJson(const std::string& cid) const {
  json processes = json::array();
  json out = {{"cid", cid}, {"time", 0}, {"networkTime", 0}};
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(cid); it != entries_.end()) {
    const Entry& e = it->second;
    for (const auto& p : e.processes.processes) {
      json conns = json::array();
      // Connections are joined to processes by pid. A process without any gets an empty array, and
      // connections whose pid is not in the process snapshot do not appear. The two snapshots
      // arrive in separate pushes and may differ in age, which is why both times are given.
      if (auto c = e.network.by_pid.find(p.pid); c != e.network.by_pid.end()) {
        for (const auto& x : c->second) {
          conns.push_back({{"localIp", x.local_ip},
                           {"localPort", x.local_port},
                           {"remoteIp", x.remote_ip},
                           {"remotePort", x.remote_port},
                           {"state", x.state}});
        }
      }
      processes.push_back({{"pid", p.pid},
                           {"ppid", p.ppid},
                           {"start", p.start},
                           {"user", p.user},
                           {"state", p.state},
                           {"cpu", number(p.cpu)},
                           {"mem", number(p.mem)},
                           {"cmdline", p.cmdline},
                           {"comm", p.comm},
                           {"connections", std::move(conns)}});
    }
    out["time"] = e.processes.time;
    out["networkTime"] = e.network.time;
  }
  out["processes"] = std::move(processes);
  return out;
}

json ViewBook::CallsJson(const std::string& cid) const {
  json out = json::array();
  std::lock_guard lock(mu_);
  auto it = entries_.find(cid);
  if (it == entries_.end()) return out;
  for (const auto& c : it->second.calls) {
    // Passing false makes a parse failure give a discarded value instead of throwing; the raw text
    // then takes its place. The text of a failed call stays a string even if it would parse as
    // JSON.
    json answer = c.ok ? json::parse(c.answer, nullptr, false) : json(c.answer);
    if (answer.is_discarded()) answer = c.answer;
    out.push_back(
        {{"time", c.time}, {"handler", c.handler}, {"params", c.params}, {"ok", c.ok}, {"answer", answer}});
  }
  return out;
}

}  // namespace ozmo::devserver
