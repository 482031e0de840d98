// Keeps the includes of src/ in the package order of src/CMakeLists.txt: a package includes only from
// itself and from packages listed before it, so the picture of the includes shows floors, not circles.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"

namespace ozmo::main {
namespace {

namespace fs = std::filesystem;

constexpr char kSourceDir[] = OZMO_SOURCE_DIR "/src";

// The names of set(OZMO_PACKAGES ...), in their order.
std::vector<std::string> PackageOrder(const std::string& cmake) {
  std::smatch m;
  if (!std::regex_search(cmake, m, std::regex(R"(set\(OZMO_PACKAGES([^)]*)\))"))) return {};
  std::istringstream words(m[1].str());
  std::vector<std::string> packages;
  for (std::string w; words >> w;) packages.push_back(w);
  return packages;
}

// The index of the package that holds `path` (relative to src/), the longest that matches; -1 for none.
int PackageOf(const std::vector<std::string>& packages, const std::string& path) {
  int best = -1;
  for (size_t i = 0; i < packages.size(); ++i) {
    const std::string& p = packages[i];
    if (path.size() > p.size() && path.compare(0, p.size(), p) == 0 && path[p.size()] == '/' &&
        (best < 0 || p.size() > packages[best].size())) {
      best = static_cast<int>(i);
    }
  }
  return best;
}

// One line per include against the order, and per file outside every package: "<file>: <why>".
std::vector<std::string> Violations(const std::vector<std::string>& packages,
                                    const std::map<std::string, std::string>& files) {
  static const std::regex kInclude(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<std::string> out;
  for (const auto& [path, text] : files) {
    const int from = PackageOf(packages, path);
    if (from < 0) {
      out.push_back(path + ": in no package of the list");
      continue;
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (!std::regex_search(line, m, kInclude)) continue;
      const int to = PackageOf(packages, m[1].str());
      if (to > from) {
        out.push_back(path + ": includes " + m[1].str() + ", but " + packages[to] + " comes after " +
                      packages[from]);
      }
    }
  }
  return out;
}

TEST(IncludeOrder, ViolationsAreFound) {
  const std::vector<std::string> packages = {"tools", "tools/fs", "gateway", "transport"};
  struct Case {
    const char* what;
    std::string path, text;
    size_t violations;
  };
  const Case cases[] = {
      {"own package", "gateway/a.cc", "#include \"gateway/b.h\"\n", 0},
      {"an earlier package", "transport/a.cc", "#include \"gateway/b.h\"\n#include \"tools/fs/fs.h\"\n", 0},
      {"a later package", "gateway/a.cc", "#include <map>\n#include \"transport/b.h\"\n", 1},
      {"the longest name decides", "tools/a.h", "#include \"tools/fs/fs.h\"\n", 1},
      {"indented directive", "tools/fs/a.cc", "  #  include \"gateway/b.h\"\n", 1},
      {"a system header", "tools/a.h", "#include <transport/b.h>\n", 0},
      {"outside every package", "other/a.cc", "", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Violations(packages, {{c.path, c.text}}).size(), c.violations) << c.what;
  }
  EXPECT_EQ(
      Violations(packages, {{"gateway/a.cc", "#include \"transport/b.h\"\n"}}),
      std::vector<std::string>{"gateway/a.cc: includes transport/b.h, but transport comes after gateway"});
}

TEST(IncludeOrder, SourcesFollowThePackageOrderOfCMake) {
  const std::vector<std::string> packages =
      PackageOrder(testsupport::readFile(fs::path(kSourceDir) / "CMakeLists.txt"));
  ASSERT_FALSE(packages.empty()) << "no set(OZMO_PACKAGES ...) in src/CMakeLists.txt";
  EXPECT_EQ(packages.front(), "tools");
  EXPECT_EQ(packages.back(), "main");
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(kSourceDir)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".cc" && ext != ".h")) continue;
    files[fs::relative(entry.path(), kSourceDir).string()] = testsupport::readFile(entry.path());
  }
  ASSERT_GT(files.size(), 100u);
  for (const std::string& v : Violations(packages, files)) ADD_FAILURE() << v;
}

}  // namespace
}  // namespace ozmo::main
