// Device-event files (the "uevent" files of /sys) of PCI and USB devices, with the vendor and device names
// looked up through lspci and lsusb. Stateless; each lookup starts one process.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "hardware/utils.h"
#include "tools/result.h"

namespace ozmo::hardware {

// Each name lookup may take this long before it is killed and counts as failed.
inline constexpr std::chrono::seconds kLookupTimeout{5};

enum class UEventType : int { kPCI = 11, kUSB = 12 };

struct IDInfo {
  std::string ID;    // Hexadecimal id as the event states it.
  std::string Name;  // Name given by lspci; may be empty.
};

struct PCIUEvent {
  std::string Driver;
  IDInfo Vendor;
  IDInfo Device;
  IDInfo SVendor;
  IDInfo SDevice;
  std::string name;      // Vendor name, a blank, device name.
  std::string slotName;  // PCI_SLOT_NAME, e.g. "0000:00:02.0".
};

struct USBUEvent {
  std::string Driver;
  std::string Vendor;   // Four or more hexadecimal digits.
  std::string Product;  // Four or more hexadecimal digits.
  std::string name;     // Description printed by lsusb.
};

struct UEvent {
  UEventType Type = UEventType::kUSB;
  std::string Name;
  std::variant<PCIUEvent, USBUEvent> Data;
};

// The event in the uevent file at `path`: PCI when it has a PCI_SLOT_NAME line, USB otherwise. Errors: the
// file's read error, ids that do not split as expected, a lookup command that fails or finds nothing.
tools::Result<UEvent> NewUEvent(const std::string& path, const CommandRunner& run = DefaultRunner());

// The key=value lines of a uevent text; a later line overwrites an earlier one, lines without "=" are
// ignored.
std::map<std::string, std::string> parseUEvent(std::string_view content);

// The PCI details of parsed event lines; runs {"lspci", "-vmm", "-s", <slot name>}.
tools::Result<PCIUEvent> newPCIUEvent(const std::map<std::string, std::string>& env,
                                      const CommandRunner& run);

// The USB details of parsed event lines; runs {"lsusb", "-d", "<vendor>:<product>"}.
tools::Result<USBUEvent> newUSBUEvent(const std::map<std::string, std::string>& env,
                                      const CommandRunner& run);

// "Key:\tvalue" lines of "lspci -vmm" output: the key untrimmed, the value trimmed.
std::map<std::string, std::string> formatLspciOutput(std::string_view output);

// The description after the id in lsusb output ("Bus 001 Device 002: ID 046d:c52b <description>"); empty
// when the output has no id or nothing after it.
std::string formatLsusbOutput(std::string_view output);

// Vendor and product ids of a USB PRODUCT value ("46d/c52b/1211" gives "046d", "c52b"), or an error when it
// has fewer than two "/"-separated parts.
tools::Result<std::pair<std::string, std::string>> usbIds(std::string_view product);

}  // namespace ozmo::hardware
