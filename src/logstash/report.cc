#include "logstash/report.h"

#include <nlohmann/json.hpp>

#include "tools/json_string.h"

namespace ozmo::logstash {

std::string EncodeMsgs(const std::vector<std::string>& lines) {
  size_t size = 2;
  for (const auto& l : lines) size += l.size() + 3;
  std::string out;
  out.reserve(size + size / 16);
  out.push_back('[');
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back(',');
    tools::AppendJsonString(out, lines[i]);
  }
  out.push_back(']');
  return out;
}

void ReportBody::add(std::string_view line) {
  if (lines_ > 0) msgs_.push_back(',');
  tools::AppendNestedJsonString(msgs_, line);
  ++lines_;
  bytes_ += line.size();
}

std::string ReportBody::document(const std::map<std::string, std::string>& headers) const {
  const std::string head =
      nlohmann::json(headers).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::string size = std::to_string(lines_);
  std::string out;
  out.reserve(head.size() + msgs_.size() + size.size() + 48);
  out += R"({"headers":)";
  out += head;
  out += R"(,"params":{"msgs":"[)";
  out += msgs_;
  out += R"(]","size":")";
  out += size;
  out += R"("}})";
  return out;
}

}  // namespace ozmo::logstash
