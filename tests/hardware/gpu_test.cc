/*
 * Checks how graphics cards are found under a sysfs root and described as JSON. Entries of
 * class/drm are filtered down to cards, each card's uevent file supplies PCI or USB ids, and lspci
 * or lsusb supplies the name. FakeRunner answers by exact command line, so a command with a
 * changed argument looks like a program that is not installed. Temporary directories supply the
 * missing and malformed cases, and the last tests take the id and output parsers one by one.
 */
#include "hardware/gpu.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fake_runner.h"
#include "hardware/uevent.h"
#include "support/temp_dir.h"

namespace ozmo::hardware {
namespace {

using testsupport::FakeRunner;
using testsupport::TestData;

// The expected card name is Vendor and Device joined by a blank. SVendor differs from Vendor so
// that mixing the two would show.
constexpr const char* kLspciCard0 =
    "Slot:\t00:02.0\nClass:\tVGA compatible controller\nVendor:\tIntel Corporation\n"
    "Device:\tHD Graphics 630\nSVendor:\tDell\nSDevice:\tHD Graphics 630\nRev:\t04\n\n";
constexpr const char* kLsusbCard1 = "Bus 001 Device 004: ID 17e9:02b0 DisplayLink USB Display Adapter\n";

// The fixture's two cards with their lookups installed.
FakeRunner bothCards() {
  FakeRunner fake;
  fake.Add("lspci -vmm -s 0000:00:02.0", kLspciCard0);
  fake.Add("lsusb -d 17e9:02b0", kLsusbCard1);
  // Runner() captures the address of its FakeRunner, so each test calls it on its own object and
  // keeps that object alive while the runner is in use.
  return fake;
}

TEST(FilterCardNameTest, Names) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"card0", false},     {"card1", false},  {"card12", false}, {"card", true},  {"card0-HDMI-A-1", true},
      {"renderD128", true}, {"version", true}, {"cardx", true},   {"Card0", true}, {"xcard0", true}};
  // True means that the entry is dropped. Only "card" followed by nothing but digits stays, which
  // excludes connectors such as card0-HDMI-A-1.
  for (const auto& [name, drop] : cases) EXPECT_EQ(FilterCardName(name), drop) << name;
}

TEST(ScanDirTest, DrmFixtureKeepsCardsInOrder) {
  auto names = ScanDir(TestData("root/sys/class/drm"), FilterCardName);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (std::vector<std::string>{"card0", "card1"}));
  EXPECT_FALSE(ScanDir("/nonexistent/drm", FilterCardName).has_value());
}

TEST(GetGpuInfoTest, Fixture) {
  FakeRunner fake = bothCards();
  EXPECT_EQ(GetGpuInfo(TestData("root/sys"), fake.Runner()),
            R"([{"name":"Intel Corporation HD Graphics 630","vendor":"8086","product":"5912","slot":"pci"},)"
            R"({"name":"DisplayLink USB Display Adapter","vendor":"17e9","product":"02b0","slot":"usb"}])");
  // The loop would pass with no timeouts at all, but the names expected above can only come from
  // lookups that ran.
  for (auto timeout : fake.timeouts) EXPECT_EQ(timeout, kLookupTimeout);
}

// There is no partial list: when only the lsusb lookup fails, the PCI card that was already
// described is lost too.
TEST(GetGpuInfoTest, AnyFailureEmptiesTheList) {
  struct Case {
    const char* name;
    std::string lspci_error;  // Status of the PCI lookup; "-" when lspci is not installed.
    std::string lspci_output;
    std::string lsusb_error;  // "-" when lsusb is not installed.
  };
  // An lspci that exits with 0 but prints nothing counts as a failure as well.
  const std::vector<Case> cases = {
      {"lspci missing", "-", "", ""},
      {"lsusb missing", "", kLspciCard0, "-"},
      {"lspci fails", "exit status 1", "", ""},
      {"lspci finds nothing", "", "", ""},
      {"lsusb finds nothing", "", kLspciCard0, "exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner fake;
    if (c.lspci_error != "-") fake.Add("lspci -vmm -s 0000:00:02.0", c.lspci_output, c.lspci_error);
    // The output is a valid line even in the failing row, so it is the exit status that must cause
    // the rejection.
    if (c.lsusb_error != "-") fake.Add("lsusb -d 17e9:02b0", kLsusbCard1, c.lsusb_error);
    EXPECT_EQ(GetGpuInfo(TestData("root/sys"), fake.Runner()), "");
  }
}

TEST(GetGpuInfoTest, DrmMissingOrEmptyOrBadCard) {
  FakeRunner fake = bothCards();
  EXPECT_EQ(GetGpuInfo("/nonexistent", fake.Runner()), "");

  testsupport::TempDir root;
  std::filesystem::create_directories(root.Join("class/drm/renderD128"));
  // Only a render node exists, which the filter drops. No cards gives an empty string, not an
  // empty JSON array.
  EXPECT_EQ(GetGpuInfo(root.path(), fake.Runner()), "");  // No card.

  std::filesystem::create_directories(root.Join("class/drm/card0"));  // A card without a uevent file.
  EXPECT_EQ(GetGpuInfo(root.path(), fake.Runner()), "");
  // The same fake served all three calls, so none of them got as far as running a program.
  EXPECT_TRUE(fake.calls.empty());
}

TEST(UEventTest, MalformedIdsFailTheCard) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"PCI_ID one part", "PCI_SLOT_NAME=0000:00:02.0\nPCI_ID=8086\nPCI_SUBSYS_ID=1028:0869\n"},
      {"PCI_ID three parts", "PCI_SLOT_NAME=0000:00:02.0\nPCI_ID=8086:1:2\nPCI_SUBSYS_ID=1028:0869\n"},
      {"no PCI_SUBSYS_ID", "PCI_SLOT_NAME=0000:00:02.0\nPCI_ID=8086:5912\n"},
      {"empty slot name", "PCI_SLOT_NAME=\nPCI_ID=8086:5912\nPCI_SUBSYS_ID=1028:0869\n"},
      {"PRODUCT one part", "PRODUCT=17e9\n"},
      {"no PRODUCT", "DRIVER=udl\n"},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    testsupport::TempDir dir;
    FakeRunner fake;
    EXPECT_FALSE(NewUEvent(dir.Write("uevent", content), fake.Runner()).has_value());
    // The ids and the slot name are checked before the lookup, so a malformed file starts no
    // program.
    EXPECT_TRUE(fake.calls.empty());
  }
}

TEST(UEventTest, PciDetails) {
  FakeRunner fake = bothCards();
  auto event = NewUEvent(TestData("root/sys/class/drm/card0/device/uevent"), fake.Runner());
  ASSERT_TRUE(event.has_value()) << event.error().text();
  EXPECT_EQ(event->Type, UEventType::kPCI);
  EXPECT_EQ(event->Name, "Intel Corporation HD Graphics 630");
  const auto& pci = std::get<PCIUEvent>(event->Data);
  EXPECT_EQ(pci.Driver, "i915");
  EXPECT_EQ(pci.slotName, "0000:00:02.0");
  EXPECT_EQ(pci.SVendor.ID, "1028");
  EXPECT_EQ(pci.SVendor.Name, "Dell");
  EXPECT_EQ(pci.SDevice.ID, "0869");
  // A single lspci call supplies the card's name and the subsystem vendor's name.
  EXPECT_EQ(fake.calls, (std::vector<std::vector<std::string>>{{"lspci", "-vmm", "-s", "0000:00:02.0"}}));
}

TEST(UEventTest, HostileSlotNameStaysOneArgument) {
  testsupport::TempDir dir;
  FakeRunner fake;
  const std::string slot = "00:02.0; touch /tmp/x $(id)";
  // Both id pairs are well formed, so the slot name is the only odd value and the lookup is
  // reached.
  auto event = NewUEvent(dir.Write("uevent", "PCI_SLOT_NAME=" + slot + "\nPCI_ID=1:2\nPCI_SUBSYS_ID=3:4\n"),
                         fake.Runner());
  EXPECT_FALSE(event.has_value());  // Not installed in the fake.
  // Whole vectors are compared because a joined line would look the same if the slot had been
  // split at its blanks.
  EXPECT_EQ(fake.calls, (std::vector<std::vector<std::string>>{{"lspci", "-vmm", "-s", slot}}));
}

TEST(UsbTest, IdsAndLookupCommand) {
  struct Case {
    const char* product;
    std::string vendor, id;
  };
  // Short ids are padded with zeros to four digits: 46d becomes 046d and 6 becomes 0006. Four
  // parts skip the first one, but five parts use the first two again, so a/b/c/d/e gives 000a and
  // 000b.
  const std::vector<Case> cases = {
      {"46d/c52b/1211", "046d", "c52b"},    // Three parts: the first two.
      {"1/46d/c52b/1211", "046d", "c52b"},  // Four parts: second and third.
      {"12345/6", "12345", "0006"},         // Longer ids stay whole.
      {"a/b/c/d/e", "000a", "000b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.product);
    auto ids = usbIds(c.product);
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(ids->first, c.vendor);
    EXPECT_EQ(ids->second, c.id);
  }

  FakeRunner fake;
  // Canned under the padded id, so a lookup with the raw 46d would find no program.
  fake.Add("lsusb -d 046d:c52b", "Bus 001 Device 002: ID 046d:c52b Logitech, Inc. Unifying Receiver\n");
  auto usb = newUSBUEvent({{"PRODUCT", "46d/c52b/1211"}, {"DRIVER", "usbhid"}}, fake.Runner());
  ASSERT_TRUE(usb.has_value());
  EXPECT_EQ(usb->name, "Logitech, Inc. Unifying Receiver");
  EXPECT_EQ(usb->Driver, "usbhid");
  EXPECT_EQ(fake.calls, (std::vector<std::vector<std::string>>{{"lsusb", "-d", "046d:c52b"}}));
}

TEST(FormatTest, LsusbOutput) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"Bus 001 Device 002: ID 046d:c52b Logitech, Inc. Unifying Receiver\n\n",
       "Logitech, Inc. Unifying Receiver"},
      {"Bus 001 Device 002: ID 046d:c52b\n", ""},  // No description.
      {"nothing useful\n", ""},                    // No id at all.
      {"", ""},
  };
  for (const auto& [output, want] : cases) EXPECT_EQ(formatLsusbOutput(output), want) << output;
}

TEST(FormatTest, LspciOutput) {
  auto fields = formatLspciOutput("Vendor:\t Intel Corporation \nDevice :\tX\nno colon\n\nRev:\t04\n");
  EXPECT_EQ(fields["Vendor"], "Intel Corporation");
  EXPECT_EQ(fields["Device "], "X");  // Keys are taken as they stand.
  // Asked with contains because operator[] would insert the missing key and upset the count below.
  EXPECT_FALSE(fields.contains("Device"));
  // Vendor, "Device " and Rev: the line without a colon and the blank line add nothing.
  EXPECT_EQ(fields.size(), 3u);
}

}  // namespace
}  // namespace ozmo::hardware
