/*
 * Checks how a CPU's name and core count are read from cpuinfo files in several layouts, and how
 * that result is kept. ReadCPU takes any of the four layouts, while each single reader takes just
 * one. The key lookup in proc files is tested on its own, and CPUStore is tested for keeping its
 * first success, also with several threads asking at once.
 */
#include "hardware/cpu.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>
#include <vector>

#include "fake_runner.h"
#include "hardware/proc.h"
#include "support/temp_dir.h"

namespace ozmo::hardware {
namespace {

using testsupport::TestData;

// want_processors is compared only when want_name is set, so its 0 in the failing rows is a
// filler.
struct CpuCase {
  const char* file;
  std::string want_name;  // Empty when every layout must fail.
  int64_t want_processors;
};

TEST(ReadCPUTest, Layouts) {
  const std::vector<CpuCase> cases = {
      // First block only: the second block's model and count are never read.
      {"x86", "Intel(R) Xeon(R) CPU E5-2682 v4 @ 2.50GHz", 4},
      {"sunway", "SW3231", 8},
      {"loongson", "Loongson-3A R4 (Loongson-3A4000) @ 1800MHz", 4},
      {"arm", "AArch64 Processor rev 4 (aarch64)", 4},
      {"model-only", "", 0},
      {"bad-count", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    tools::Result<CPU> cpu = ReadCPU(TestData(std::string("cpuinfo/") + c.file));
    if (c.want_name.empty()) {
      EXPECT_FALSE(cpu.has_value());
      continue;
    }
    ASSERT_TRUE(cpu.has_value()) << cpu.error().text();
    EXPECT_EQ(cpu->Name, c.want_name);
    EXPECT_EQ(cpu->Processors, c.want_processors);
  }
}

TEST(ReadCPUTest, EachLayoutReadsOnlyItsOwnFile) {
  using Reader = tools::Result<CPU> (*)(const std::string&);
  const std::vector<std::pair<const char*, Reader>> readers = {
      {"x86", newCPU}, {"sunway", newCPUForSW}, {"loongson", newCPUForLoonson}, {"arm", newCPUForARM}};
  for (const auto& [own, reader] : readers) {
    for (const auto& [file, unused] : readers) {
      SCOPED_TRACE(std::string(own) + " on " + file);
      bool ok = reader(TestData(std::string("cpuinfo/") + file)).has_value();
      // Of the sixteen pairs only the four with equal names may succeed, so no file is accepted by
      // two of these readers.
      EXPECT_EQ(ok, std::string(own) == file);
    }
  }
}

TEST(ReadCPUTest, MissingFileFails) {
  tools::Result<CPU> cpu = ReadCPU("/nonexistent/cpuinfo");
  ASSERT_FALSE(cpu.has_value());
  EXPECT_TRUE(cpu.error().Contains("No such file")) << cpu.error().text();
}

TEST(ProcGetByKeyTest, Modes) {
  testsupport::TempDir dir;
  const std::string path = dir.Write("f",
                                     "a: 1\n"
                                     "no separator here\n"
                                     "\n"
                                     "  b  :  x : y  \n"
                                     "A: upper\n"
                                     "a: 2\n");
  // With false the first line for a key wins, so a is 1 although a later line says 2.
  auto first = ProcGetByKey(path, ":", {"a", "b"}, false);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)["a"], "1");
  EXPECT_EQ((*first)["b"], "x : y");  // Split at the first separator only.

  // With true the later line replaces the earlier one, so a becomes 2.
  auto whole = ProcGetByKey(path, ":", {"a", "A"}, true);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ((*whole)["a"], "2");
  EXPECT_EQ((*whole)["A"], "upper");  // Keys keep their case.

  // One absent key fails the whole call, even though a was found.
  auto missing = ProcGetByKey(path, ":", {"a", "c"}, true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), kErrNotFoundAllKeys);
}

TEST(CPUStoreTest, StoresOnlyASuccess) {
  testsupport::TempDir root;
  CPUStore store;
  EXPECT_FALSE(store.Get(root.path()).has_value());  // No cpuinfo yet: nothing stored.

  root.Write("cpuinfo", "model name : First\ncpu cores : 2\n");
  ASSERT_TRUE(store.Get(root.path()).has_value());
  // The file now differs from what was stored, so getting First and 2 again shows that the second
  // Get did not use the new content.
  root.Write("cpuinfo", "model name : Second\ncpu cores : 6\n");
  tools::Result<CPU> again = store.Get(root.path());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Name, "First");
  EXPECT_EQ(again->Processors, 2);
}

TEST(CPUStoreTest, ConcurrentFirstReadsAgree) {
  testsupport::TempDir root;
  root.Write("cpuinfo", "model name : Shared\ncpu cores : 3\n");
  CPUStore store;
  // Sized before the threads start: each writes through a reference to its own element, so no lock
  // is needed, but the vector must not grow meanwhile.
  std::vector<std::string> names(8);
  {
    // The jthreads join when this block ends, so the names are complete before they are compared.
    std::vector<std::jthread> threads;
    for (auto& name : names) {
      threads.emplace_back([&store, &root, &name] {
        auto cpu = store.Get(root.path());
        name = cpu ? cpu->Name : "error";
      });
    }
  }
  for (const auto& name : names) EXPECT_EQ(name, "Shared");
}

TEST(GetCpuNumTest, IsTheAffinitySetSize) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the calling thread, so a host or container that restricts its CPUs lowers both
  // sides alike.
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  EXPECT_EQ(GetCpuNum(), std::to_string(CPU_COUNT(&set)));
}

}  // namespace
}  // namespace ozmo::hardware
