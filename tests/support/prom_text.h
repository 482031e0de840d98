// A strict reader of the Prometheus text exposition format (version 0.0.4), for tests of the /metrics
// page: it refuses what a scraper would refuse, and gives the samples by series for the checks.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

namespace ozmo::testsupport {

// A failed parse still carries the samples and types read before the bad line, so look at `error`
// before trusting either map.
struct PromText {
  std::map<std::string, double> samples;     // By series as written: `name{k="v",...}` or `name`.
  std::map<std::string, std::string> types;  // By family name.
  std::string error;                         // Empty when the whole text parsed; else line and reason.
};

namespace prom_detail {

// Letters and the underscore may stand anywhere in a name, digits anywhere but first: `a1` passes,
// `1a` does not. The colon is let through only when `colon` is set, which the callers do for
// metric names and not for label names.
inline bool nameChar(char c, bool first, bool colon) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':')) return true;
  return !first && c >= '0' && c <= '9';
}

// Reads a metric (colon allowed) or label name at `pos`; empty when there is none.
inline std::string readName(std::string_view line, size_t& pos, bool colon) {
  // `pos` is left on the first character outside the name, and the caller must check what stands
  // there.
  size_t start = pos;
  while (pos < line.size() && nameChar(line[pos], pos == start, colon)) ++pos;
  return std::string(line.substr(start, pos - start));
}

// The text must be a number to its last character: for `1.5x` strtod stops at the `x`, short of
// the end, and the value is refused. NaN and the infinities are accepted without touching `out`,
// so their samples keep the 0 the caller started with.
inline bool readValue(std::string_view text, double& out) {
  std::string s(text);
  if (s == "NaN" || s == "+Inf" || s == "-Inf") return true;
  if (s.empty()) return false;
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size();
}

// The family a sample belongs to: summaries and histograms add suffixes to their samples.
inline std::string familyOf(const std::string& name, const std::map<std::string, std::string>& types) {
  // A suffix is cut only when the shorter name already has a TYPE line. With TYPE `rpc` seen,
  // `rpc_sum` belongs to `rpc`; without it, `rpc_sum` is a family of its own.
  for (std::string_view suffix : {"_sum", "_count", "_bucket"}) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      std::string base = name.substr(0, name.size() - suffix.size());
      if (types.count(base)) return base;
    }
  }
  return name;
}

}  // namespace prom_detail

// Reads line by line and stops at the first fault. HELP and TYPE lines and samples all pass
// through `enter`, which keeps each family's lines together. TYPE lines must come before suffixed
// samples, because `familyOf` knows only the types read so far.
inline PromText ParsePromText(const std::string& text) {
  using namespace prom_detail;
  PromText out;
  std::set<std::string> closed;  // Families whose samples are over: a family's lines must be together.
  std::string current;
  auto fail = [&](int n, const std::string& why) {
    out.error = "line " + std::to_string(n) + ": " + why;
    return out;
  };
  // For families A, B, A: entering B puts A into `closed`, so the second A is refused. The empty
  // starting name is not closed.
  auto enter = [&](const std::string& family) {
    if (family == current) return true;
    if (closed.count(family)) return false;
    if (!current.empty()) closed.insert(current);
    current = family;
    return true;
  };
  if (!text.empty() && text.back() != '\n') return fail(0, "the text does not end with a line feed");
  std::istringstream in(text);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.empty()) continue;
    if (line[0] == '#') {
      std::istringstream words(line);
      std::string hash, kind, name;
      words >> hash >> kind >> name;
      if (hash != "#" || (kind != "HELP" && kind != "TYPE")) continue;  // A comment.
      size_t p = 0;
      // The name has to be used up whole: `a-b` reads as `a`, differs, and is refused.
      if (readName(name, p, true) != name || name.empty()) return fail(n, "bad family name: " + name);
      if (!enter(name)) return fail(n, "family split: " + name);
      if (kind == "TYPE") {
        std::string type, rest;
        words >> type >> rest;
        static const std::set<std::string> kTypes = {"counter", "gauge", "histogram", "summary", "untyped"};
        if (!kTypes.count(type) || !rest.empty()) return fail(n, "bad TYPE line");
        if (out.types.count(name)) return fail(n, "second TYPE line for " + name);
        out.types[name] = type;
      }
      continue;
    }
    size_t pos = 0;
    const std::string name = readName(line, pos, true);
    if (name.empty()) return fail(n, "no metric name");
    // The key is rebuilt as written, with label order and escapes kept, so a test must look a
    // series up in the same form.
    std::string series = name;
    if (pos < line.size() && line[pos] == '{') {
      series.push_back('{');
      ++pos;
      std::set<std::string> keys;
      while (pos < line.size() && line[pos] != '}') {
        const std::string key = readName(line, pos, false);
        if (key.empty() || !keys.insert(key).second) return fail(n, "bad or repeated label name");
        if (pos + 1 >= line.size() || line[pos] != '=' || line[pos + 1] != '"') return fail(n, "bad label");
        pos += 2;
        series += key + "=\"";
        for (;; ++pos) {
          if (pos >= line.size()) return fail(n, "unterminated label value");
          const char c = line[pos];
          if (c == '"') break;
          if (c == '\\') {
            if (pos + 1 >= line.size() ||
                std::string_view("\\\"n").find(line[pos + 1]) == std::string::npos) {
              return fail(n, "bad escape in label value");
            }
            // Both characters of the escape are kept. This step and the loop's own move past the
            // pair, so an escaped quote does not end the value.
            series.push_back(c);
            series.push_back(line[++pos]);
            continue;
          }
          series.push_back(c);
        }
        series.push_back('"');
        ++pos;
        // A comma right before the closing brace is accepted and stays in the key.
        if (pos < line.size() && line[pos] == ',') {
          series.push_back(',');
          ++pos;
        }
      }
      // The loop also ends when the line runs out, which means the brace never came.
      if (pos >= line.size()) return fail(n, "unterminated label set");
      ++pos;
      series.push_back('}');
    }
    if (pos >= line.size() || line[pos] != ' ') return fail(n, "no blank before the value");
    std::istringstream rest(line.substr(pos + 1));
    std::string value, timestamp, extra;
    rest >> value >> timestamp >> extra;
    double v = 0;
    if (!readValue(value, v)) return fail(n, "bad value: " + value);
    if (!extra.empty()) return fail(n, "text after the time stamp");
    if (!enter(familyOf(name, out.types))) return fail(n, "family split: " + name);
    // emplace leaves an existing entry alone and reports false, which is how a repeated series
    // shows.
    if (!out.samples.emplace(series, v).second) return fail(n, "repeated series: " + series);
  }
  return out;
}

}  // namespace ozmo::testsupport
