// Starts the real agent executable from a fresh directory, as an installed copy would run, and reads what
// it leaves there. Shared by the tests that drive the whole process.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/files.h"

extern char** environ;

namespace ozmo::testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The whole lines of `file`; a last line still being written is left out.
inline std::vector<std::string> WholeLines(const fs::path& file) {
  std::vector<std::string> out;
  std::string text = readFile(file);
  text.erase(text.rfind('\n') + 1);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The agent started from a fresh directory through a symlink, as an installed copy would be.
class Agent {
 public:
  explicit Agent(const std::vector<std::string>& args) : dir_(NewDir()) { spawn(args); }
  // Starts the agent in `dir` (made if missing), as a restarted installation would run: what an earlier
  // agent left there stays, and so does the directory when this one ends.
  Agent(const std::vector<std::string>& args, const fs::path& dir) : dir_(dir), keep_dir_(true) {
    spawn(args);
  }

  // A fresh directory name for an agent; nothing is created yet.
  static fs::path NewDir() {
    fs::path dir = fs::temp_directory_path() /
                   ("ozmo-agent-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(dir);
    return dir;
  }

  ~Agent() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait(5s);
    }
    if (!keep_dir_) fs::remove_all(dir_);
  }

  // The exit status, or -1 when it did not exit in time.
  int Wait(std::chrono::milliseconds limit = 30s) {
    int status = 0;
    bool exited = Eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!exited) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  bool Running() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }
  // Whether the agent has its SIGINT, SIGQUIT and SIGTERM handlers in place. It installs them only once
  // start-up is over (after the listener and the services are up); a signal sent before then ends it with
  // the default action instead of a clean shutdown.
  bool CatchesStopSignals() const {
    std::istringstream status(readFile("/proc/" + std::to_string(pid_) + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigCgt:", 0) != 0) continue;
      const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
      const unsigned long long want =
          (1ull << (SIGINT - 1)) | (1ull << (SIGQUIT - 1)) | (1ull << (SIGTERM - 1));
      return (caught & want) == want;
    }
    return false;
  }
  void Signal(int sig) const { ::kill(pid_, sig); }
  std::string Stderr() const { return readFile(dir_ / "stderr"); }
  std::string Stdout() const { return readFile(dir_ / "stdout"); }
  std::string Log() const { return readFile(dir_ / "ozmo-agent.log"); }
  const fs::path& Dir() const { return dir_; }

 private:
  void spawn(const std::vector<std::string>& args) {
    // ctest runs the tests that open the fixed diagnostics port one at a time, and the rest beside them.
    if (const char* lock = std::getenv("OZMO_DIAG_PORT_LOCK"); lock != nullptr && std::string(lock) == "0") {
      for (const auto& a : args) {
        EXPECT_TRUE(a != "--debug" && a != "--prof")
            << "an agent with " << a
            << " opens the diagnostics port: list the test in tests/main/CMakeLists.txt";
      }
    }
    fs::create_directories(dir_);
    if (!fs::is_symlink(dir_ / "kelvo")) fs::create_symlink(OZMO_KELVO, dir_ / "kelvo");
    std::vector<std::string> argv_text{(dir_ / "kelvo").string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  static inline int counter_ = 0;
  fs::path dir_;
  bool keep_dir_ = false;
  pid_t pid_ = -1;
};

}  // namespace ozmo::testsupport
