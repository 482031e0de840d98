/*
 * Turns the agent's text lines into typed records by splitting on nested separators, outermost
 * first. Process and network lines go through splitItems for their shared frame and then split
 * each item themselves, while a sar line is cut into sections whose figures land in one flat map.
 * The pieces are views into the caller's line until they are copied into the result, so nothing
 * returned refers to the input. The first piece that does not fit fails the whole line, and no
 * partial result is given.
 */
#include "devserver/datalines.h"

#include <charconv>

namespace ozmo::devserver {

namespace {

// Splits at each `sep`; the text after the last one is the last piece (empty when `text` ends with it).
std::vector<std::string_view> split(std::string_view text, std::string_view sep) {
  // There is at least one piece, even for empty text, which is why callers may use back()
  // unchecked. `sep` must not be empty, or the search would never advance.
  std::vector<std::string_view> out;
  for (size_t at = 0;;) {
    const size_t next = text.find(sep, at);
    if (next == std::string_view::npos) {
      out.push_back(text.substr(at));
      return out;
    }
    out.push_back(text.substr(at, next - at));
    at = next + sep.size();
  }
}

// The number must fill the whole text: "12x" stops early at the x and fails, as do "", " 12",
// "+12" and a value too large for int64_t.
bool toInt(std::string_view text, int64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Same whole-text rule as toInt. from_chars ignores the locale, so the decimal separator is a dot
// everywhere.
bool toDouble(std::string_view text, double& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// "k=v,k=v" into values under "<prefix>.k".
tools::Result<void> readFigures(std::string_view prefix, std::string_view kvs,
                                std::map<std::string, double>& values) {
  // With prefix "cpu", "user=1.5,sys=2" stores cpu.user = 1.5 and cpu.sys = 2. An empty list
  // fails, since split gives one empty piece without '='; a repeated key keeps its last value.
  for (std::string_view kv : split(kvs, ",")) {
    const size_t eq = kv.find('=');
    double value = 0;
    if (eq == std::string_view::npos || eq == 0 || !toDouble(kv.substr(eq + 1), value)) {
      return tools::Failf("bad figure \"{}\" in {}", kv, prefix);
    }
    values[fmt::format("{}.{}", prefix, kv.substr(0, eq))] = value;
  }
  return {};
}

// "partition@/:k=v,..." or "io@sda:k=v,...": the name before the first ':' (which names cannot hold).
tools::Result<void> readNamed(std::string_view item, std::map<std::string, double>& values) {
  const size_t colon = item.find(':');
  // Rejects an empty name after '@': in "io@:k=1" the '@' is at 2 and the colon at 3, so 2 + 1 >=
  // 3 fails it, while "io@sda:k=1" has its colon at 6.
  if (colon == std::string_view::npos || item.find('@') + 1 >= colon) {
    return tools::Failf("bad section \"{}\"", item);
  }
  return readFigures(item.substr(0, colon), item.substr(colon + 1), values);
}

tools::Result<int64_t> readTime(std::string_view text) {
  int64_t time = 0;
  if (!toInt(text, time)) return tools::Failf("bad time \"{}\"", text);
  return time;
}

// The process and connection lines share one frame: "<time>@#" then items each ended by "@!".
struct ItemLine {
  int64_t time = 0;
  std::vector<std::string_view> items;
};

// "100@#a@!b@!" gives time 100 and the items "a" and "b"; "100@#" is valid and gives no items.
tools::Result<ItemLine> splitItems(std::string_view line) {
  const size_t head = line.find("@#");
  if (head == std::string_view::npos) return tools::Fail("no \"@#\" after the time");
  ItemLine out;
  auto time = readTime(line.substr(0, head));
  if (!time) return tools::Fail(time.error());
  out.time = *time;
  out.items = split(line.substr(head + 2), "@!");
  // A closed list leaves an empty piece after its last "@!". Text there means the line was cut
  // short; the empty piece is dropped so it is not read as an item.
  if (!out.items.back().empty()) return tools::Fail("the last process does not end with \"@!\"");
  out.items.pop_back();
  return out;
}

}  // namespace

tools::Result<SarSample> ParseSarLine(std::string_view line) {
  std::vector<std::string_view> sections = split(line, "|");
  if (sections.size() < 2) return tools::Fail("no sections");
  SarSample sample;
  auto time = readTime(sections[0]);
  if (!time) return tools::Fail(time.error());
  sample.time = *time;
  for (size_t i = 1; i < sections.size(); ++i) {
    std::string_view s = sections[i];
    // Lets a line end with '|' or hold an empty section; "100|" is a sample without figures.
    if (s.empty()) continue;
    tools::Result<void> ok;
    // Tested before the plain form, because these sections also contain a colon but hold several
    // items separated by '$'.
    if (s.rfind("partition@", 0) == 0 || s.rfind("io@", 0) == 0) {
      for (std::string_view item : split(s, "$")) {
        if (item.empty()) continue;
        // Leaves only the item loop; the failure stays in `ok` for the check after the branches.
        if (ok = readNamed(item, sample.values); !ok) break;
      }
    } else if (const size_t colon = s.find(':'); colon != std::string_view::npos && colon > 0) {
      ok = readFigures(s.substr(0, colon), s.substr(colon + 1), sample.values);
    } else {
      ok = tools::Failf("bad section \"{}\"", s);
    }
    if (!ok) return tools::Fail(ok.error());
  }
  return sample;
}

tools::Result<ProcessSnapshot> ParseProcessLine(std::string_view line) {
  auto head = splitItems(line);
  if (!head) return tools::Fail(head.error());
  ProcessSnapshot snap;
  snap.time = head->time;
  for (std::string_view item : head->items) {
    std::vector<std::string_view> f = split(item, "@$");
    ProcessRecord p;
    // The field count comes first, so the indexes that follow exist. A command line that itself
    // contained "@$" would give more than nine fields and fail the line.
    if (f.size() != 9 || !toInt(f[0], p.pid) || !toInt(f[1], p.ppid) || !toInt(f[2], p.start) ||
        !toDouble(f[5], p.cpu) || !toDouble(f[6], p.mem)) {
      return tools::Failf("bad process \"{}\"", item);
    }
    p.user = f[3];
    p.state = f[4];
    p.cmdline = f[7];
    p.comm = f[8];
    snap.processes.push_back(std::move(p));
  }
  return snap;
}

tools::Result<NetworkSnapshot> ParseNetworkLine(std::string_view line) {
  auto head = splitItems(line);
  if (!head) return tools::Fail(head.error());
  NetworkSnapshot snap;
  snap.time = head->time;
  for (std::string_view item : head->items) {
    const size_t tcp = item.find("@$tcp@^");
    int64_t pid = 0;
    // "42@$tcp@^a|22|b|5000|1@*" gives pid 42 and one connection from a:22 to b:5000 in state 1.
    // The 7 below is the length of the "@$tcp@^" mark.
    if (tcp == std::string_view::npos || !toInt(item.substr(0, tcp), pid)) {
      return tools::Failf("bad process \"{}\"", item);
    }
    std::vector<std::string_view> conns = split(item.substr(tcp + 7), "@*");
    if (!conns.back().empty()) return tools::Failf("bad connection list \"{}\"", item);
    conns.pop_back();
    // Creates the entry even when the pid has no connections; a pid that appears twice gets both
    // lists joined.
    auto& list = snap.by_pid[pid];
    for (std::string_view conn : conns) {
      std::vector<std::string_view> f = split(conn, "|");
      ConnectionRecord c;
      if (f.size() != 5 || !toInt(f[1], c.local_port) || !toInt(f[3], c.remote_port) ||
          !toInt(f[4], c.state)) {
        return tools::Failf("bad connection \"{}\"", conn);
      }
      c.local_ip = f[0];
      c.remote_ip = f[2];
      list.push_back(std::move(c));
    }
  }
  return snap;
}

}  // namespace ozmo::devserver
