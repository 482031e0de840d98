// One graphics card of /sys/class/drm. Stateless.
#pragma once

#include <string>

#include "hardware/utils.h"
#include "tools/result.h"

namespace ozmo::hardware {

struct CardInfo {
  std::string Name;     // JSON "name": human-readable card name.
  std::string Vendor;   // JSON "vendor": vendor id in hex.
  std::string Product;  // JSON "product": product (device) id in hex.
  std::string Slot;     // JSON "slot": "pci" or "usb".
};

// The card `name` of the drm directory `dir`, from <dir>/<name>/device/uevent (see NewUEvent).
tools::Result<CardInfo> NewCardInfo(const std::string& dir, const std::string& name,
                                    const CommandRunner& run = DefaultRunner());

}  // namespace ozmo::hardware
