// File identity for log shipping: the status a file monitor keeps of its file, and the inode number that
// names a file across renames. Plain values, safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/result.h"

namespace ozmo::logstash {

struct Inode {
  uint64_t Inode = 0;
};

// The status of one file as the monitors keep it.
struct FileInfo {
  std::string name;  // Base name.
  int64_t size = 0;
  int64_t mtime = 0;  // Modification time, whole seconds since the Unix epoch.
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool has_ids = false;  // dev and ino are known.
  bool regular = false;  // A regular file (after following links, when the status followed them).
};

// The inode of `info`. Errors: "file info is nil" without a status; "file <name> has no device and inode
// numbers" for a status that carries none.
tools::Result<Inode> CreateInode(const FileInfo* info);

// Both statuses carry device and inode numbers and both are equal.
bool SameFile(const FileInfo& a, const FileInfo& b);

// The status of `path`, symbolic links followed; the base name is the part after the last "/".
tools::Result<FileInfo> StatFile(const std::string& path);

// The entries of `dir` in name order with their own status (links not followed), without "." and "..".
tools::Result<std::vector<FileInfo>> ListDir(const std::string& dir);

}  // namespace ozmo::logstash
