#include "tools/stack.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <link.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <vector>

#include "tools/fd.h"

namespace ozmo::tools {
namespace {

constexpr int kMaxFrames = 64;

// A thread asked for its stack writes it here from the signal handler; only one request is in flight.
struct Capture {
  std::atomic<pid_t> target{0};
  void* frames[kMaxFrames];
  int depth = 0;
  sem_t done;
};

Capture g_capture;
std::mutex g_dump_mu;  // One dump at a time: g_capture is shared.
int g_signal = 0;      // Set once under g_dump_mu.

pid_t currentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void onDumpSignal(int, siginfo_t*, void*) {
  int saved = errno;
  if (g_capture.target.load() == currentTid()) {
    g_capture.depth = ::backtrace(g_capture.frames, kMaxFrames);
    g_capture.target.store(0);
    ::sem_post(&g_capture.done);
  }
  errno = saved;
}

void installHandler() {
  if (g_signal != 0) return;
  // backtrace() loads the unwinder on first use; do that here, never inside the handler.
  void* warm[2];
  ::backtrace(warm, 2);
  ::sem_init(&g_capture.done, 0, 0);
  struct sigaction sa {};
  sa.sa_sigaction = onDumpSignal;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  int sig = SIGRTMIN + 7;
  if (::sigaction(sig, &sa, nullptr) == 0) g_signal = sig;
}

std::string threadName(pid_t tid) {
  std::ifstream in(fmt::format("/proc/self/task/{}/comm", tid));
  std::string name;
  std::getline(in, name);
  return name;
}

std::vector<pid_t> listThreads() {
  std::vector<pid_t> tids;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return tids;
  while (struct dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long tid = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0') tids.push_back(static_cast<pid_t>(tid));
  }
  ::closedir(dir);
  std::sort(tids.begin(), tids.end());
  return tids;
}

// The program's own symbol table, which also names the functions that are not exported (static ones and
// those in unnamed namespaces), so dumps show them too. Loaded once, on the first dump.
class ProgramSymbols {
 public:
  static const ProgramSymbols& Get() {
    static const ProgramSymbols symbols;
    return symbols;
  }
  // The name of the function holding `offset` (relative to the program's load address), or null.
  const char* Find(uintptr_t offset, uintptr_t* start) const {
    auto it = std::upper_bound(funcs_.begin(), funcs_.end(), offset,
                               [](uintptr_t off, const Func& f) { return off < f.start; });
    if (it == funcs_.begin()) return nullptr;
    --it;
    if (offset >= it->start + it->size) return nullptr;
    *start = it->start;
    return names_.data() + it->name;
  }
  uintptr_t base() const { return base_; }

 private:
  struct Func {
    uintptr_t start, size;
    size_t name;
  };

  ProgramSymbols() {
    // Mapped, not read: only the section headers and the two tables are touched, not the whole program.
    UniqueFd fd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_size <= 0) return;
    void* map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (map == MAP_FAILED) return;
    struct Unmap {
      void* p;
      size_t n;
      ~Unmap() { ::munmap(p, n); }
    } unmap{map, static_cast<size_t>(st.st_size)};
    std::string_view image(static_cast<const char*>(map), static_cast<size_t>(st.st_size));
    if (image.size() < sizeof(Elf64_Ehdr) || image.substr(0, 4) != ELFMAG) return;
    Elf64_Ehdr eh;
    std::memcpy(&eh, image.data(), sizeof(eh));
    if (eh.e_shoff == 0 || eh.e_shoff + uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr) > image.size()) return;
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    std::memcpy(sections.data(), image.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
    for (const auto& sh : sections) {
      if (sh.sh_type != SHT_SYMTAB || sh.sh_link >= sections.size()) continue;
      const auto& strtab = sections[sh.sh_link];
      if (sh.sh_offset + sh.sh_size > image.size() || strtab.sh_offset + strtab.sh_size > image.size())
        return;
      names_.assign(image.data() + strtab.sh_offset, strtab.sh_size);
      names_.push_back('\0');
      for (size_t off = 0; off + sizeof(Elf64_Sym) <= sh.sh_size; off += sizeof(Elf64_Sym)) {
        Elf64_Sym sym;
        std::memcpy(&sym, image.data() + sh.sh_offset + off, sizeof(sym));
        if (ELF64_ST_TYPE(sym.st_info) == STT_FUNC && sym.st_value != 0 && sym.st_name < strtab.sh_size) {
          funcs_.push_back(Func{sym.st_value, sym.st_size, sym.st_name});
        }
      }
    }
    std::sort(funcs_.begin(), funcs_.end(), [](const Func& a, const Func& b) { return a.start < b.start; });
    // The program is the first object the dynamic linker lists; a PIE is loaded at an offset.
    dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* data) {
          *static_cast<uintptr_t*>(data) = info->dlpi_addr;
          return 1;
        },
        &base_);
  }

  std::vector<Func> funcs_;
  std::string names_;
  uintptr_t base_ = 0;
};

std::string demangle(const char* name) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 ? demangled : name;
  std::free(demangled);
  return out;
}

void appendFrames(std::string& out, void* const* frames, int depth, int skip) {
  const ProgramSymbols& program = ProgramSymbols::Get();
  for (int i = skip; i < depth; ++i) {
    Dl_info info{};
    auto addr = reinterpret_cast<uintptr_t>(frames[i]);
    bool found = ::dladdr(frames[i], &info) != 0;
    uintptr_t start = 0;
    const char* own = nullptr;
    if (found && reinterpret_cast<uintptr_t>(info.dli_fbase) == program.base()) {
      own = program.Find(addr - program.base(), &start);
    }
    if (own != nullptr) {
      out += fmt::format("  #{:<2} {}+0x{:x}\n", i - skip, demangle(own), addr - program.base() - start);
    } else if (found && info.dli_sname != nullptr) {
      out += fmt::format("  #{:<2} {}+0x{:x}\n", i - skip, demangle(info.dli_sname),
                         addr - reinterpret_cast<uintptr_t>(info.dli_saddr));
    } else if (info.dli_fname != nullptr) {
      std::string_view file(info.dli_fname);
      file = file.substr(file.rfind('/') + 1);
      out += fmt::format("  #{:<2} {}(+0x{:x})\n", i - skip, file,
                         addr - reinterpret_cast<uintptr_t>(info.dli_fbase));
    } else {
      out += fmt::format("  #{:<2} 0x{:x}\n", i - skip, addr);
    }
  }
}

// Asks thread `tid` for its frames; false when it did not answer in time (it may block the signal).
bool captureThread(pid_t tid) {
  while (::sem_trywait(&g_capture.done) == 0) {
  }
  g_capture.depth = 0;
  g_capture.target.store(tid);
  if (::syscall(SYS_tgkill, ::getpid(), tid, g_signal) != 0) {
    g_capture.target.store(0);
    return false;
  }
  // Generous: a loaded host may take a while to schedule the thread; only one that blocks the signal
  // costs the full wait.
  struct timespec deadline {};
  ::clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 1;
  while (::sem_timedwait(&g_capture.done, &deadline) != 0) {
    if (errno != EINTR) {
      // A handler that wakes late sees another target and leaves the buffer alone.
      g_capture.target.store(0);
      return false;
    }
  }
  return true;
}

}  // namespace

std::string DumpCurrentStack() {
  void* frames[kMaxFrames];
  int depth = ::backtrace(frames, kMaxFrames);
  std::string out;
  appendFrames(out, frames, depth, 1);
  return out;
}

std::string DumpAllStacks(size_t limit) {
  std::string out;
  const pid_t self = currentTid();
  out += fmt::format("thread {} \"{}\" (current):\n", self, threadName(self));
  out += DumpCurrentStack();

  std::lock_guard lock(g_dump_mu);
  installHandler();
  for (pid_t tid : listThreads()) {
    if (tid == self) continue;
    if (out.size() >= limit) break;
    out += fmt::format("\nthread {} \"{}\":\n", tid, threadName(tid));
    if (g_signal != 0 && captureThread(tid)) {
      // Frame 0 is the signal handler itself.
      appendFrames(out, g_capture.frames, g_capture.depth, 1);
    } else {
      out += "  (stack not available)\n";
    }
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

void SetThreadName(std::string_view name) {
  std::string n(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), n.c_str());
}

}  // namespace ozmo::tools
