// Every inventory operation against this host's own roots and commands. Hosts differ, so the checks are
// only for plausibility.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hardware/cpu.h"
#include "hardware/disk.h"
#include "hardware/gpu.h"
#include "hardware/mem.h"
#include "hardware/os.h"

namespace ozmo::hardware {
namespace {

TEST(HostInventoryTest, Plausible) {
  // stoi throws when the text does not start with a number, which also fails the test.
  EXPECT_GE(std::stoi(GetCpuNum()), 1);
#if defined(__x86_64__) || defined(__i386__)
  EXPECT_FALSE(GetCpuModel().empty());
#endif
  EXPECT_EQ(GetCpuModel(), GetCpuModel());

  const std::string mem = GetMemSize();
  ASSERT_TRUE(mem.ends_with(".000000")) << mem;
  // stoull stops at the decimal point, so only the whole part is compared.
  EXPECT_GT(std::stoull(mem), 0u) << mem;

  const std::string os = GetOsInfo();
  EXPECT_EQ(os.find_first_of("\n\t"), std::string::npos) << os;

  const std::string gpu = GetGpuInfo();
  // An empty text is accepted, since a host may have no card or lack the lookup programs.
  if (!gpu.empty()) {
    // With exceptions turned off, bad JSON yields a discarded value, which the is_array check
    // rejects.
    auto cards = nlohmann::json::parse(gpu, nullptr, false);
    ASSERT_TRUE(cards.is_array()) << gpu;
    EXPECT_FALSE(cards.empty());
  }

  auto disk = nlohmann::json::parse(GetDiskInfo(), nullptr, false);
  ASSERT_TRUE(disk.is_object());
  EXPECT_EQ(disk["type"], "");
  EXPECT_GT(disk["all"].get<uint64_t>(), 0u);
  EXPECT_EQ(disk["used"].get<uint64_t>() + disk["free"].get<uint64_t>(), disk["all"].get<uint64_t>());
}

}  // namespace
}  // namespace ozmo::hardware
