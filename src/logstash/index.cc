#include "logstash/index.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "tools/json_string.h"

namespace ozmo::logstash {
namespace {

using json = nlohmann::json;

void appendKey(std::string& out, std::string_view key) {
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

// A non-negative integer member that fits T; a missing or null member leaves `out` as it is.
template <class T>
tools::Result<void> getNumber(const json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return tools::Failf("\"{}\" is out of range", key);
    out = static_cast<T>(v);
    return {};
  }
  if (it->is_number_integer()) return tools::Failf("\"{}\" is negative", key);
  return tools::Failf("\"{}\" is not an integer", key);
}

tools::Result<void> getString(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return tools::Failf("\"{}\" is not a string", key);
  out = it->get<std::string>();
  return {};
}

tools::Result<Record> decodeRecord(const json& r) {
  if (!r.is_object()) return tools::Fail("a record is not an object");
  Record rec;
  tools::Result<void> ok;
  if (ok = getNumber(r, "LogType", rec.LogType); !ok) return tools::Fail(ok.error());
  if (ok = getString(r, "ServerName", rec.ServerName); !ok) return tools::Fail(ok.error());
  if (ok = getString(r, "HandlerName", rec.HandlerName); !ok) return tools::Fail(ok.error());
  if (ok = getString(r, "FileFullPath", rec.FileFullPath); !ok) return tools::Fail(ok.error());
  if (auto it = r.find("Inode"); it != r.end() && !it->is_null()) {
    if (!it->is_object()) return tools::Fail("\"Inode\" is not an object");
    if (ok = getNumber(*it, "Inode", rec.Inode.Inode); !ok) return tools::Fail(ok.error());
  }
  if (ok = getNumber(r, "Offset", rec.Offset); !ok) return tools::Fail(ok.error());
  if (ok = getNumber(r, "LastModified", rec.LastModified); !ok) return tools::Fail(ok.error());
  if (ok = getNumber(r, "LastFileSize", rec.LastFileSize); !ok) return tools::Fail(ok.error());
  if (ok = getString(r, "Did", rec.Did); !ok) return tools::Fail(ok.error());
  return rec;
}

}  // namespace

std::string EncodeIndex(const Index& index) {
  std::string out = "{";
  appendKey(out, "Timestamp");
  out += std::to_string(index.Timestamp);
  out += ',';
  appendKey(out, "Records");
  out += '[';
  for (size_t i = 0; i < index.Records.size(); ++i) {
    const Record& r = index.Records[i];
    if (i > 0) out += ',';
    out += '{';
    appendKey(out, "LogType");
    out += std::to_string(r.LogType) + ",";
    appendKey(out, "ServerName");
    tools::AppendJsonString(out, r.ServerName);
    out += ',';
    appendKey(out, "HandlerName");
    tools::AppendJsonString(out, r.HandlerName);
    out += ',';
    appendKey(out, "FileFullPath");
    tools::AppendJsonString(out, r.FileFullPath);
    out += ',';
    appendKey(out, "Inode");
    out += "{\"Inode\":" + std::to_string(r.Inode.Inode) + "},";
    appendKey(out, "Offset");
    out += std::to_string(r.Offset) + ",";
    appendKey(out, "LastModified");
    out += std::to_string(r.LastModified) + ",";
    appendKey(out, "LastFileSize");
    out += std::to_string(r.LastFileSize) + ",";
    appendKey(out, "Did");
    tools::AppendJsonString(out, r.Did);
    out += '}';
  }
  out += "]}";
  return out;
}

tools::Result<Index> DecodeIndex(std::string_view text) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return tools::Fail("the index is not JSON");
  if (!doc.is_object()) return tools::Fail("the index is not a JSON object");
  Index index;
  if (auto it = doc.find("Timestamp"); it != doc.end() && !it->is_null()) {
    if (!it->is_number_integer()) return tools::Fail("\"Timestamp\" is not an integer");
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return tools::Fail("\"Timestamp\" is out of range");
    }
    index.Timestamp = it->get<int64_t>();
  }
  if (auto it = doc.find("Records"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return tools::Fail("\"Records\" is not an array");
    for (const auto& r : *it) {
      auto rec = decodeRecord(r);
      if (!rec) return tools::Fail(rec.error());
      index.Records.push_back(std::move(*rec));
    }
  }
  return index;
}

}  // namespace ozmo::logstash
