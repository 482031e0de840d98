/*
 * Lists the graphics cards under a /sys tree and turns them into JSON text. GetGpuInfo drives it:
 * ReadGraphics scans the drm directory through FilterCardName, has NewCardInfo read each entry
 * left, and EncodeGraphicList writes the result.
 */
#include "hardware/gpu.h"

#include <nlohmann/json.hpp>

namespace ozmo::hardware {

bool FilterCardName(std::string_view name) {
  constexpr std::string_view kPrefix = "card";
  // Returning true drops the entry. A bare "card" goes here, while card0 leaves "0", which parses
  // and so is kept.
  if (!name.starts_with(kPrefix) || name.size() == kPrefix.size()) return true;
  return !ParseDecimal(name.substr(kPrefix.size())).has_value();
}

tools::Result<GraphicList> ReadGraphics(const std::string& sys_root, const CommandRunner& run) {
  const std::string dir = sys_root + "/class/drm";
  tools::Result<std::vector<std::string>> names = ScanDir(dir, FilterCardName);
  if (!names) return tools::Fail(names.error());
  GraphicList list;
  for (const std::string& name : *names) {
    tools::Result<CardInfo> card = NewCardInfo(dir, name, run);
    if (!card) return tools::Fail(card.error());
    list.push_back(Graphic{std::move(*card)});
  }
  return list;
}

std::string EncodeGraphicList(const GraphicList& list) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const Graphic& g : list) {
    array.push_back({{"name", g.Name}, {"vendor", g.Vendor}, {"product", g.Product}, {"slot", g.Slot}});
  }
  // Names come from command output; bytes that are not UTF-8 become U+FFFD rather than an exception.
  return array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string GetGpuInfo(const std::string& sys_root, const CommandRunner& run) {
  tools::Result<GraphicList> list = ReadGraphics(sys_root, run);
  // No cards gives empty text, not "[]", so a caller cannot tell it from a failure.
  if (!list || list->empty()) return {};
  return EncodeGraphicList(*list);
}

}  // namespace ozmo::hardware
