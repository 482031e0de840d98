#include "hardware/proc.h"

#include <set>

#include "hardware/utils.h"

namespace ozmo::hardware {

tools::Result<std::map<std::string, std::string>> ProcGetByKey(const std::string& path,
                                                               std::string_view separator,
                                                               const std::vector<std::string>& keys,
                                                               bool whole_file) {
  if (separator.empty()) return tools::Fail("empty separator");
  tools::Result<std::string> content = ReadFile(path);
  if (!content) return tools::Fail(content.error());

  std::map<std::string, std::string> values;
  const std::set<std::string_view, std::less<>> wanted(keys.begin(), keys.end());
  std::string_view rest = *content;
  while (!rest.empty()) {
    if (!whole_file && values.size() == wanted.size()) break;
    size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    size_t at = line.find(separator);
    if (at == std::string_view::npos) continue;
    std::string_view key = TrimSpace(line.substr(0, at));
    if (!wanted.contains(key)) continue;
    values.insert_or_assign(std::string(key), std::string(TrimSpace(line.substr(at + separator.size()))));
  }
  if (values.size() != wanted.size()) return tools::Fail(std::string(kErrNotFoundAllKeys));
  return values;
}

}  // namespace ozmo::hardware
