/*
 * Builds a card record from its device's uevent, taking the ids and the slot from whichever bus
 * variant NewUEvent returned, and passes on its error.
 */
#include "hardware/card.h"

#include <variant>

#include "hardware/uevent.h"

namespace ozmo::hardware {

tools::Result<CardInfo> NewCardInfo(const std::string& dir, const std::string& name,
                                    const CommandRunner& run) {
  tools::Result<UEvent> event = NewUEvent(dir + "/" + name + "/device/uevent", run);
  if (!event) return tools::Fail(event.error());
  CardInfo card;
  card.Name = event->Name;
  if (const auto* pci = std::get_if<PCIUEvent>(&event->Data)) {
    card.Vendor = pci->Vendor.ID;
    card.Product = pci->Device.ID;
    card.Slot = "pci";
  } else {
    // std::get throws std::bad_variant_access if the variant holds neither of the two types.
    const auto& usb = std::get<USBUEvent>(event->Data);
    card.Vendor = usb.Vendor;
    card.Product = usb.Product;
    card.Slot = "usb";
  }
  return card;
}

}  // namespace ozmo::hardware
