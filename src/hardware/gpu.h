// The graphics cards of the inventory, read from the drm class of /sys. Stateless; one lookup process per
// card.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hardware/card.h"
#include "hardware/utils.h"
#include "tools/result.h"

namespace ozmo::hardware {

// A card as listed in the inventory; written as the four members of CardInfo.
struct Graphic : CardInfo {};
using GraphicList = std::vector<Graphic>;

// The ScanDir filter of card directories: drops every name but "card" followed by a decimal integer
// (card0, card1 stay; card0-HDMI-A-1, renderD128, version go).
bool FilterCardName(std::string_view name);

// Every card of <sys_root>/class/drm in name order; the first card that cannot be read fails the whole list.
tools::Result<GraphicList> ReadGraphics(const std::string& sys_root, const CommandRunner& run);

// A JSON array of {"name","vendor","product","slot"} objects.
std::string EncodeGraphicList(const GraphicList& list);

// EncodeGraphicList of ReadGraphics; empty when there is no card or anything failed.
std::string GetGpuInfo(const std::string& sys_root = "/sys", const CommandRunner& run = DefaultRunner());

}  // namespace ozmo::hardware
