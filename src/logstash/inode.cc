/*
 * Describes files by name, size, modification time and device and inode numbers, so that a file
 * can be recognised under another name. StatFile and ListDir both fill a FileInfo through
 * fromStat; SameFile and CreateInode then work on its ids.
 */
#include "logstash/inode.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace ozmo::logstash {
namespace {

FileInfo fromStat(std::string name, const struct stat& st) {
  FileInfo info;
  info.name = std::move(name);
  info.size = static_cast<int64_t>(st.st_size);
  info.mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
  info.dev = static_cast<uint64_t>(st.st_dev);
  info.ino = static_cast<uint64_t>(st.st_ino);
  // Marks dev and ino as real values; CreateInode and SameFile refuse to use them otherwise.
  info.has_ids = true;
  info.regular = S_ISREG(st.st_mode);
  return info;
}

// Lets unique_ptr close the directory on every way out of ListDir.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

tools::Result<Inode> CreateInode(const FileInfo* info) {
  if (info == nullptr) return tools::Fail("file info is nil");
  if (!info->has_ids) return tools::Failf("file {} has no device and inode numbers", info->name);
  return Inode{info->ino};
}

bool SameFile(const FileInfo& a, const FileInfo& b) {
  // Inode numbers are unique only within one device, so both must match. Infos without ids never
  // match, not even themselves.
  return a.has_ids && b.has_ids && a.dev == b.dev && a.ino == b.ino;
}

tools::Result<FileInfo> StatFile(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so the result describes the target under the name given in the
  // path.
  if (::stat(path.c_str(), &st) != 0) return tools::Fail(tools::ErrnoError("stat " + path, errno));
  size_t slash = path.rfind('/');
  // "/var/log/a.log" has its last slash at 8 and gives "a.log".
  return fromStat(slash == std::string::npos ? path : path.substr(slash + 1), st);
}

tools::Result<std::vector<FileInfo>> ListDir(const std::string& dir) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return tools::Fail(tools::ErrnoError("open directory " + dir, errno));
  std::vector<FileInfo> out;
  while (dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // An entry that vanished between the listing and its status is simply not there.
    if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back(fromStat(std::move(name), st));
  }
  // readdir promises no order, so sorting by name makes the listing repeatable.
  std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  return out;
}

}  // namespace ozmo::logstash
