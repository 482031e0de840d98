// The cost of one data-file record: a sar-sized line appended and synced through the writer, with a
// registrar that answers at once, at a limit the file never reaches and at one it has passed while the
// rolled copy is still being shipped (every write then asks log shipping and defers the roll).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "collector/common/writer.h"
#include "meta/meta.h"
#include "tools/log.h"

namespace {

namespace common = ozmo::collector::common;

class Registrar final : public common::LogRegistrar {
 public:
  explicit Registrar(bool pending) : pending_(pending) {}
  ozmo::tools::Result<void> Register(int, const std::string&, const std::string&, const std::string&,
                                     const std::string&) override {
    return {};
  }
  bool RolledCopyPending(const std::string&, const std::string&) override { return pending_; }

 private:
  const bool pending_;
};

void BM_WriteRecord(benchmark::State& state) {
  const bool deferring = state.range(0) != 0;
  ozmo::meta::Info().SetCid("bench-cid");
  std::string dir_template = std::filesystem::temp_directory_path() / "ozmo-writer-bench-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template.data());
  const std::string path = dir + "/default-sar";
  if (deferring) std::ofstream(path + ".1") << "old\n";
  Registrar registrar(deferring);
  // Deferring: past a limit of one byte, and the copy never shipped, so every size look-up asks and defers,
  // below the cap.
  common::BufferFileWriter writer(deferring ? 1 : common::kDefaultRollingDataFileSize);
  const std::string record(300, 'x');
  for (auto _ : state) writer.Write(path, record, &registrar, "sarLog");
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteRecord)->Arg(0)->Arg(1)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
