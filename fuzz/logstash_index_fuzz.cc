// Feeds arbitrary bytes to the offset index readers, as the file's text and as its decoded JSON, and to the
// JSON string encoder. An index that decodes must come back unchanged from an encode and a second decode;
// every encoded string must be JSON that reads back as the input wherever the input is valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "logstash/index.h"
#include "tools/base64.h"
#include "tools/json_string.h"

namespace {

using namespace ozmo::logstash;

bool sameIndex(const Index& a, const Index& b) {
  if (a.Timestamp != b.Timestamp || a.Records.size() != b.Records.size()) return false;
  for (size_t i = 0; i < a.Records.size(); ++i) {
    const Record& x = a.Records[i];
    const Record& y = b.Records[i];
    if (x.LogType != y.LogType || x.ServerName != y.ServerName || x.HandlerName != y.HandlerName ||
        x.FileFullPath != y.FileFullPath || x.Inode.Inode != y.Inode.Inode || x.Offset != y.Offset ||
        x.LastModified != y.LastModified || x.LastFileSize != y.LastFileSize || x.Did != y.Did) {
      return false;
    }
  }
  return true;
}

void checkJson(std::string_view json) {
  auto index = DecodeIndex(json);
  if (!index) return;
  // Parsed strings are valid UTF-8, so everything must come back.
  auto again = DecodeIndex(EncodeIndex(*index));
  if (!again || !sameIndex(*index, *again)) std::abort();
}

void checkString(std::string_view text) {
  std::string out;
  ozmo::tools::AppendJsonString(out, text);
  auto parsed = nlohmann::json::parse(out, nullptr, false);
  if (!parsed.is_string()) std::abort();
  // Valid UTF-8 is exactly what survives the standard encoder's replacing dump unchanged.
  std::string in(text);
  auto standard = nlohmann::json(in).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const bool valid = nlohmann::json::parse(standard).get<std::string>() == in;
  if (valid && parsed.get<std::string>() != in) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto decoded = ozmo::tools::Base64Decode(bytes)) {
    checkJson(*decoded);
    if (ozmo::tools::Base64Encode(*decoded).size() != (decoded->size() + 2) / 3 * 4) std::abort();
  }
  checkJson(bytes);
  checkString(bytes);
  return 0;
}
