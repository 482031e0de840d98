// File facts and byte transforms: existence, MD5 digests and gzip streams.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/result.h"

namespace ozmo::tools {

// True when the path's file information can be read; false on any failure.
bool IsExist(const std::string& path);

// The MD5 digest of the whole file as 32 lowercase hexadecimal digits.
Result<std::string> Md5sum(const std::string& path);

// True when the file's digest equals `expected` exactly (case-sensitive); otherwise false with the error
// "md5 not equal". A read failure is passed on.
Result<bool> CheckMd5(const std::string& path, std::string_view expected);

// One gzip stream at level 6 (libdeflate, whole buffer: every gzip reader reads it); its header carries no
// name, comment or modification time.
Result<std::string> CompressByGzip(std::string_view data);
// Frees the calling thread's compressor (656 KiB of tables, touched by every stream); the
// next CompressByGzip on the thread makes a new one. For threads that compress only now and then.
void ReleaseGzipCompressor();

// The whole decompressed content of a gzip stream; an error for anything that is not one, and for content
// longer than `max_output` bytes (a small stream can expand a thousandfold).
Result<std::string> DecompressByGzip(std::string_view data, size_t max_output = SIZE_MAX);

}  // namespace ozmo::tools
