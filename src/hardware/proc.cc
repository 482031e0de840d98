/*
 * Picks a wanted set of keys out of a key/value text file, reading the file whole and then
 * scanning it line by line. It gives either a value for each wanted key or an error, not a partial
 * map.
 */
#include "hardware/proc.h"

#include <set>

#include "hardware/utils.h"
#include "tools/text.h"

namespace ozmo::hardware {

tools::Result<std::map<std::string, std::string>> ProcGetByKey(const std::string& path,
                                                               std::string_view separator,
                                                               const std::vector<std::string>& keys,
                                                               bool whole_file) {
  if (separator.empty()) return tools::Fail("empty separator");
  tools::Result<std::string> content = ReadFile(path);
  if (!content) return tools::Fail(content.error());

  std::map<std::string, std::string> values;
  // Views into `keys`, which outlives the set; a key listed twice counts once.
  const std::set<std::string_view, std::less<>> wanted(keys.begin(), keys.end());
  tools::ForEachLine(*content, [&](std::string_view line) {
    // Checked before the line is used, so once the set is complete a later duplicate cannot
    // replace a value.
    if (!whole_file && values.size() == wanted.size()) return false;
    size_t at = line.find(separator);
    if (at == std::string_view::npos) return true;
    std::string_view key = tools::Trim(line.substr(0, at));
    if (!wanted.contains(key)) return true;
    values.insert_or_assign(std::string(key), std::string(tools::Trim(line.substr(at + separator.size()))));
    return true;
  });
  // Only wanted keys are ever stored, so equal sizes mean that none is missing.
  if (values.size() != wanted.size()) return tools::Fail(std::string(kErrNotFoundAllKeys));
  return values;
}

}  // namespace ozmo::hardware
