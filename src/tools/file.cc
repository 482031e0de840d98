#include "tools/file.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <new>
#include <optional>

#include "tools/fd.h"

namespace ozmo::tools {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kZlibChunk = 64 * 1024;
// gzip framing: window bits plus 16.
constexpr int kGzipWindowBits = 15 + 16;
// zlib's default level: the speed and ratio the server has always seen.
constexpr int kGzipLevel = 6;

struct EvpMdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// A z_stream for inflating that ends itself.
class ZStream {
 public:
  ZStream() = default;
  ZStream(const ZStream&) = delete;
  ZStream& operator=(const ZStream&) = delete;
  ~ZStream() {
    if (ready_) inflateEnd(&zs_);
  }
  z_stream* get() { return &zs_; }
  void SetReady() { ready_ = true; }

 private:
  z_stream zs_{};
  bool ready_ = false;
};

std::string zlibText(const z_stream& zs, int code) {
  if (zs.msg != nullptr) return zs.msg;
  const char* text = zError(code);
  return text != nullptr ? text : fmt::format("zlib code {}", code);
}

// Hands zlib at most UINT_MAX bytes at a time; returns the bytes given.
uInt feed(z_stream* zs, std::string_view data, size_t* pos) {
  auto n = static_cast<uInt>(std::min<size_t>(data.size() - *pos, UINT_MAX));
  zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + *pos));
  zs->avail_in = n;
  *pos += n;
  return n;
}

}  // namespace

bool IsExist(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> Md5sum(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(ErrnoError(fmt::format("open {}", path), errno));

  std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return Fail("md5: digest unavailable");

  auto buf = std::make_unique<char[]>(kReadChunk);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.get(), kReadChunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(fmt::format("read {}", path), errno));
    }
    if (EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n)) != 1)
      return Fail("md5: digest failed");
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return Fail("md5: digest failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

Result<bool> CheckMd5(const std::string& path, std::string_view expected) {
  auto sum = Md5sum(path);
  if (!sum) return Fail(sum.error());
  if (*sum != expected) return Fail("md5 not equal");
  return true;
}

namespace {

// One compressor per thread, reused: allocating one costs more than compressing a small body.
struct Compressor {
  libdeflate_compressor* c = nullptr;
  ~Compressor() { release(); }
  void release() {
    libdeflate_free_compressor(c);
    c = nullptr;
  }
};
thread_local Compressor compressor;

}  // namespace

void ReleaseGzipCompressor() { compressor.release(); }

Result<std::string> CompressByGzip(std::string_view data) {
  if (compressor.c == nullptr) compressor.c = libdeflate_alloc_compressor(kGzipLevel);
  if (compressor.c == nullptr) return Fail("gzip: out of memory");

  std::string out;
  try {
    out.resize(libdeflate_gzip_compress_bound(compressor.c, data.size()));
  } catch (const std::bad_alloc&) {
    return Fail("gzip: out of memory");
  } catch (const std::length_error&) {
    return Fail("gzip: output too large");
  }
  // The bound always suffices, so 0 here is a broken library rather than a full buffer.
  size_t n = libdeflate_gzip_compress(compressor.c, data.data(), data.size(), out.data(), out.size());
  if (n == 0) return Fail("gzip: compression failed");
  out.resize(n);
  return out;
}

namespace {

// A plain size this many times the stream's is not taken from the trailer on trust: such a stream goes
// the streaming way, which allocates only as output comes.
constexpr size_t kTrustedRatio = 64;

// One whole gzip member in one call, when its trailer's size is believable and within `max_output`;
// nothing when the stream is anything else (the streaming inflate then decides, with its errors).
std::optional<std::string> inflateWhole(std::string_view data, size_t max_output) {
  if (data.size() < 18 || static_cast<unsigned char>(data[0]) != 0x1f ||
      static_cast<unsigned char>(data[1]) != 0x8b) {
    return std::nullopt;
  }
  const auto* tail = reinterpret_cast<const unsigned char*>(data.data() + data.size() - 4);
  const size_t size = size_t{tail[0]} | size_t{tail[1]} << 8 | size_t{tail[2]} << 16 | size_t{tail[3]} << 24;
  if (size > max_output || size / kTrustedRatio > data.size()) return std::nullopt;
  struct Decompressor {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    ~Decompressor() { libdeflate_free_decompressor(d); }
  };
  thread_local Decompressor decompressor;
  if (decompressor.d == nullptr) return std::nullopt;
  std::string out(size, '\0');
  size_t in_used = 0, out_used = 0;
  // The library checks the CRC and the size; a stream that does not end where the data does is left to
  // the streaming way.
  if (libdeflate_gzip_decompress_ex(decompressor.d, data.data(), data.size(), out.data(), out.size(),
                                    &in_used, &out_used) != LIBDEFLATE_SUCCESS ||
      in_used != data.size() || out_used != size) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

Result<std::string> DecompressByGzip(std::string_view data, size_t max_output) {
  if (auto whole = inflateWhole(data, max_output)) return std::move(*whole);
  ZStream stream;
  z_stream* zs = stream.get();
  int rc = inflateInit2(zs, kGzipWindowBits);
  if (rc != Z_OK) return Failf("gzip: {}", zlibText(*zs, rc));
  stream.SetReady();

  // Tells whether a failure happened inside the header or in the compressed data after it: done becomes 1
  // once a gzip header is complete (-1 for input that is not gzip).
  gz_header header{};
  inflateGetHeader(zs, &header);

  std::string out;
  try {
    size_t pos = 0;
    for (;;) {
      if (zs->avail_in == 0) {
        if (pos == data.size()) {
          if (header.done != 1) return Fail("gzip: invalid header");
          return Fail("gzip: unexpected EOF");
        }
        feed(zs, data, &pos);
      }
      // The output grows by steps up to the limit, never past it: at the limit one more byte is inflated
      // into a probe, and if it comes, the content is too large.
      const size_t used = out.size();
      const size_t step = std::min(kZlibChunk, max_output - used);
      char probe = 0;
      if (step > 0) out.resize(used + step);
      zs->next_out = reinterpret_cast<Bytef*>(step > 0 ? out.data() + used : &probe);
      zs->avail_out = static_cast<uInt>(step > 0 ? step : 1);
      rc = inflate(zs, Z_NO_FLUSH);
      if (step == 0 && zs->avail_out == 0) return Failf("gzip: content exceeds limit {}", max_output);
      if (step > 0) out.resize(used + step - zs->avail_out);
      if (rc == Z_STREAM_END) {
        if (zs->avail_in == 0 && pos == data.size()) break;
        // Another member follows, as in the output of `cat a.gz b.gz`.
        rc = inflateReset(zs);
        if (rc != Z_OK) return Failf("gzip: {}", zlibText(*zs, rc));
        header = gz_header{};
        inflateGetHeader(zs, &header);
        continue;
      }
      if (rc == Z_OK || rc == Z_BUF_ERROR) continue;
      if (header.done != 1) return Fail("gzip: invalid header");
      if (rc == Z_NEED_DICT) return Fail("gzip: stream needs a dictionary");
      return Failf("gzip: {}", zlibText(*zs, rc));
    }
  } catch (const std::bad_alloc&) {
    return Fail("gzip: out of memory");
  } catch (const std::length_error&) {
    return Fail("gzip: output too large");
  }
  return out;
}

}  // namespace ozmo::tools
