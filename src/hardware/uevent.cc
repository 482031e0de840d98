/*
 * Turns a uevent file into a typed PCI or USB event with readable names. NewUEvent reads and
 * parses the file, then hands the key/value map to newPCIUEvent or newUSBUEvent. Each of these
 * takes the ids from the map, runs lspci or lsusb for the names, and passes the output to its
 * formatter. The first error on the way ends the work and is returned in place of an event.
 */
#include "hardware/uevent.h"

#include <vector>

#include "tools/text.h"

namespace ozmo::hardware {
namespace {

// A missing key reads as an empty string, so callers that need a value must check for that
// themselves.
std::string valueOf(const std::map<std::string, std::string>& env, const std::string& key) {
  auto it = env.find(key);
  return it == env.end() ? std::string() : it->second;
}

// The two halves of an "a:b" id pair.
tools::Result<std::pair<std::string, std::string>> idPair(const std::map<std::string, std::string>& env,
                                                          const std::string& key) {
  std::string value = valueOf(env, key);
  std::vector<std::string_view> parts = tools::Split(value, ":");
  // "8086:1234" gives "8086" and "1234"; a value with more or fewer parts is refused, and the
  // error shows the key and the value. The parts are views into the local `value`, so they are
  // copied into strings on return.
  if (parts.size() != 2) return tools::Failf("{} \"{}\" is not two ids separated by \":\"", key, value);
  return std::pair<std::string, std::string>(parts[0], parts[1]);
}

// Pads with leading zeros to four digits: "46d" lacks one and becomes "046d". The size test keeps
// the unsigned subtraction from wrapping for longer ids, which pass unchanged.
std::string padId(std::string_view id) {
  std::string out(id.size() < 4 ? 4 - id.size() : 0, '0');
  out.append(id);
  return out;
}

}  // namespace

std::map<std::string, std::string> parseUEvent(std::string_view content) {
  std::map<std::string, std::string> env;
  for (std::string_view line : tools::Split(content, "\n")) {
    size_t eq = line.find('=');
    if (line.empty() || eq == std::string_view::npos) continue;
    // Splits at the first "=", so further ones stay in the value: "A=b=c" stores "b=c" under "A".
    env.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return env;
}

std::map<std::string, std::string> formatLspciOutput(std::string_view output) {
  std::map<std::string, std::string> fields;
  for (std::string_view line : tools::Split(output, "\n")) {
    // Only the first colon separates key from value, so "Slot:\t00:02.0" keeps "00:02.0" whole.
    size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    fields.insert_or_assign(std::string(line.substr(0, colon)),
                            std::string(tools::Trim(line.substr(colon + 1))));
  }
  return fields;
}

std::string formatLsusbOutput(std::string_view output) {
  while (!output.empty() && output.back() == '\n') output.remove_suffix(1);
  // For "Bus 001 Device 002: ID 046d:c52b Receiver" the second piece is "046d:c52b Receiver", and
  // what follows its first blank, "Receiver", is the result.
  std::vector<std::string_view> pieces = tools::Split(output, "ID ");
  if (pieces.size() < 2) return {};
  std::string_view piece = pieces[1];
  size_t blank = piece.find(' ');
  return blank == std::string_view::npos ? std::string() : std::string(piece.substr(blank + 1));
}

tools::Result<std::pair<std::string, std::string>> usbIds(std::string_view product) {
  std::vector<std::string_view> parts = tools::Split(product, "/");
  // A four-part value has one field ahead of the ids: "3/46d/c52b/111" gives "046d" and "c52b".
  // This test must come before the general one, which would take "3" as the vendor.
  if (parts.size() == 4) return std::pair(padId(parts[1]), padId(parts[2]));
  if (parts.size() >= 2) return std::pair(padId(parts[0]), padId(parts[1]));
  return tools::Failf("PRODUCT \"{}\" has no vendor/product ids", product);
}

tools::Result<PCIUEvent> newPCIUEvent(const std::map<std::string, std::string>& env,
                                      const CommandRunner& run) {
  PCIUEvent event;
  event.Driver = valueOf(env, "DRIVER");
  event.slotName = valueOf(env, "PCI_SLOT_NAME");
  // Both id pairs are checked before lspci is started, so an event with malformed ids costs no
  // process.
  auto ids = idPair(env, "PCI_ID");
  if (!ids) return tools::Fail(ids.error());
  auto subsys = idPair(env, "PCI_SUBSYS_ID");
  if (!subsys) return tools::Fail(subsys.error());

  // The slot goes to lspci as one argument, never through a shell. Blanks around it would have been
  // dropped by word splitting, and an empty one would have left -s without its argument.
  std::string slot(tools::Trim(event.slotName));
  if (slot.empty()) return tools::Fail("empty PCI_SLOT_NAME");
  tools::Result<std::string> output = getCommandOutput(run, {"lspci", "-vmm", "-s", slot}, kLookupTimeout);
  if (!output) return tools::Fail(output.error());
  // A run that succeeds but prints only white space counts as a failed lookup.
  if (tools::Trim(*output).empty()) return tools::Failf("lspci found no device at slot {}", slot);
  std::map<std::string, std::string> fields = formatLspciOutput(*output);

  // Ids come from the event and names from lspci. A field that lspci leaves out gives an empty
  // Name, not an error.
  event.Vendor = {ids->first, valueOf(fields, "Vendor")};
  event.Device = {ids->second, valueOf(fields, "Device")};
  event.SVendor = {subsys->first, valueOf(fields, "SVendor")};
  event.SDevice = {subsys->second, valueOf(fields, "SDevice")};
  event.name = event.Vendor.Name + " " + event.Device.Name;
  return event;
}

tools::Result<USBUEvent> newUSBUEvent(const std::map<std::string, std::string>& env,
                                      const CommandRunner& run) {
  USBUEvent event;
  event.Driver = valueOf(env, "DRIVER");
  auto ids = usbIds(valueOf(env, "PRODUCT"));
  if (!ids) return tools::Fail(ids.error());
  event.Vendor = ids->first;
  event.Product = ids->second;
  tools::Result<std::string> output =
      getCommandOutput(run, {"lsusb", "-d", event.Vendor + ":" + event.Product}, kLookupTimeout);
  if (!output) return tools::Fail(output.error());
  // Output without a description leaves the name empty and the event still succeeds.
  event.name = formatLsusbOutput(*output);
  return event;
}

tools::Result<UEvent> NewUEvent(const std::string& path, const CommandRunner& run) {
  tools::Result<std::string> content = ReadFile(path);
  if (!content) return tools::Fail(content.error());
  std::map<std::string, std::string> env = parseUEvent(*content);
  UEvent event;
  // The slot line alone decides the kind. An event without it is treated as USB and fails there if
  // its PRODUCT holds no ids.
  if (env.contains("PCI_SLOT_NAME")) {
    tools::Result<PCIUEvent> pci = newPCIUEvent(env, run);
    if (!pci) return tools::Fail(pci.error());
    event.Type = UEventType::kPCI;
    // The name is copied before the next line moves the whole event into Data. Type has to match
    // the alternative stored there.
    event.Name = pci->name;
    event.Data = std::move(*pci);
  } else {
    tools::Result<USBUEvent> usb = newUSBUEvent(env, run);
    if (!usb) return tools::Fail(usb.error());
    event.Type = UEventType::kUSB;
    event.Name = usb->name;
    event.Data = std::move(*usb);
  }
  return event;
}

}  // namespace ozmo::hardware
