/*
 * Checks existence tests, MD5 digests and gzip packing against real files and known byte streams.
 * The gzip cases feed CompressByGzip's output back through DecompressByGzip and, separately,
 * through plain zlib, so that a mistake shared by both helpers would still show. Other cases take
 * one good stream and damage a chosen part of it, or set a limit on the unpacked size. Failures
 * are judged by their error text as well as by the missing value, because callers can tell causes
 * apart by it.
 */
#include "tools/file.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <random>
#include <string>

#include "support/temp_dir.h"

namespace ozmo::tools {
namespace {

using testsupport::TempDir;

TEST(IsExist, FilesDirectoriesAndDanglingLinks) {
  TempDir dir;
  std::string file = dir.Write("f", "x");
  std::string dangling = dir.Join("dangling");
  // The link exists but its target does not, so the false result below shows that IsExist follows
  // links.
  ASSERT_EQ(::symlink(dir.Join("nowhere").c_str(), dangling.c_str()), 0);

  EXPECT_TRUE(IsExist(file));
  EXPECT_TRUE(IsExist(dir.path()));
  EXPECT_FALSE(IsExist(dir.Join("missing")));
  EXPECT_FALSE(IsExist(dangling));
  EXPECT_FALSE(IsExist(file + "/below-a-file"));
}

TEST(Md5sum, KnownDigests) {
  TempDir dir;
  struct Case {
    std::string content, want;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"hello world\n", "6f5902ac237024bdd0c176cb93063dc4"},
      // The RFC 1321 million-'a' vector: many read chunks.
      {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
  };
  for (const auto& c : cases) {
    // The same name is rewritten for each case, so the digest has to come from the current
    // content.
    auto sum = Md5sum(dir.Write("f", c.content));
    ASSERT_TRUE(sum) << sum.ErrorText();
    EXPECT_EQ(*sum, c.want);
  }
}

TEST(Md5sum, UnreadableFileIsAnError) {
  TempDir dir;
  auto missing = Md5sum(dir.Join("missing"));
  ASSERT_FALSE(missing);
  // The text names the step that failed: "open " for a missing file, "read " for a directory,
  // which can be opened but not read as a file.
  EXPECT_NE(missing.ErrorText().find("open "), std::string::npos) << missing.ErrorText();

  auto directory = Md5sum(dir.path());  // opens, then fails to read
  ASSERT_FALSE(directory);
  EXPECT_NE(directory.ErrorText().find("read "), std::string::npos) << directory.ErrorText();
}

TEST(CheckMd5, ExactCaseSensitiveMatch) {
  TempDir dir;
  std::string file = dir.Write("f", "hello world\n");

  auto same = CheckMd5(file, "6f5902ac237024bdd0c176cb93063dc4");
  ASSERT_TRUE(same) << same.ErrorText();
  EXPECT_TRUE(*same);

  auto upper = CheckMd5(file, "6F5902AC237024BDD0C176CB93063DC4");
  // Digests are compared as text, so the right value in capitals is a mismatch, reported as an
  // error and not as a false value.
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.ErrorText(), "md5 not equal");

  auto missing = CheckMd5(dir.Join("missing"), "6f5902ac237024bdd0c176cb93063dc4");
  ASSERT_FALSE(missing);
  // A file that cannot be read must not look like one whose digest differs.
  EXPECT_NE(missing.ErrorText(), "md5 not equal");
}

// The generator's sequence is fixed by the standard, so a given seed yields the same bytes on each
// run; the cast keeps the low eight bits of each number.
std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(Gzip, RoundTrip) {
  std::string repetitive;
  for (int i = 0; i < 200000; ++i) repetitive += "line " + std::to_string(i % 97) + "\n";
  const std::string inputs[] = {
      "",
      "a",
      std::string("nul\0bytes\0", 10),
      repetitive,                // several MiB in, far fewer out
      randomBytes(3 << 20, 42),  // incompressible: output larger than one buffer
  };
  for (const auto& in : inputs) {
    auto packed = CompressByGzip(in);
    ASSERT_TRUE(packed) << packed.ErrorText();
    auto unpacked = DecompressByGzip(*packed);
    ASSERT_TRUE(unpacked) << unpacked.ErrorText();
    EXPECT_EQ(unpacked->size(), in.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(*unpacked == in);
    // A thread's compressor given back and made anew writes the same stream.
    ReleaseGzipCompressor();
    auto again = CompressByGzip(in);
    ASSERT_TRUE(again) << again.ErrorText();
    EXPECT_TRUE(*again == *packed);
  }
}

TEST(Gzip, HeaderHasNoNameCommentOrTime) {
  auto packed = CompressByGzip("payload");
  ASSERT_TRUE(packed);
  // A gzip member has at least a ten-byte header and an eight-byte trailer, so the bytes indexed
  // below exist.
  ASSERT_GE(packed->size(), 18u);
  const auto* b = reinterpret_cast<const unsigned char*>(packed->data());
  EXPECT_EQ(b[0], 0x1f);
  EXPECT_EQ(b[1], 0x8b);
  EXPECT_EQ(b[2], 8);                       // deflate
  EXPECT_EQ(b[3], 0);                       // no FTEXT, FHCRC, FEXTRA, FNAME or FCOMMENT
  EXPECT_EQ(b[4] | b[5] | b[6] | b[7], 0);  // mtime
}

// What the server runs is zlib's inflate, not ours: plain zlib must read every body we write, empty and
// as large as a body may be.
TEST(Gzip, PlainZlibInflatesWhatWeWrite) {
  std::string lines;
  while (lines.size() < (16u << 20)) lines += "1700000000|cpu|user=3.5 system=1.25 idle=95.25 load=0.75\n";
  // The loop can overshoot by part of a line; this trims the input to exactly 16 MiB.
  lines.resize(16u << 20);
  for (const std::string& in : {std::string(), std::string("x"), lines, randomBytes(1 << 20, 3)}) {
    auto packed = CompressByGzip(in);
    ASSERT_TRUE(packed) << packed.ErrorText();
    z_stream zs{};
    // 15 is the largest window, and adding 16 makes zlib accept the gzip wrapper only.
    ASSERT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
    // The spare byte gives an empty input a non-empty buffer, and leaves room for one byte too
    // many to show in total_out.
    std::string out(in.size() + 1, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(packed->data());
    zs.avail_in = static_cast<uInt>(packed->size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    // All the input and enough room are supplied at once, so one call has to reach the end of the
    // stream, trailer included.
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(zs.total_out, in.size());
    EXPECT_EQ(zs.avail_in, 0u);
    inflateEnd(&zs);
    out.resize(zs.total_out);
    EXPECT_TRUE(out == in);
  }
}

TEST(Gzip, ReadsForeignStreamsAndConcatenatedMembers) {
  // `gzip -9 -c hello.txt` of "hello\n": carries the name "hello.txt" and an mtime.
  const unsigned char kFromGzip[] = {0x1f, 0x8b, 0x08, 0x08, 0x25, 0x7d, 0x93, 0x65, 0x02, 0x03, 0x68, 0x65,
                                     0x6c, 0x6c, 0x6f, 0x2e, 0x74, 0x78, 0x74, 0x00, 0xcb, 0x48, 0xcd, 0xc9,
                                     0xc9, 0xe7, 0x02, 0x00, 0x20, 0x30, 0x3a, 0x36, 0x06, 0x00, 0x00, 0x00};
  // The length is passed explicitly because the array contains zero bytes, which would end a C
  // string early.
  std::string foreign(reinterpret_cast<const char*>(kFromGzip), sizeof(kFromGzip));
  auto plain = DecompressByGzip(foreign);
  ASSERT_TRUE(plain) << plain.ErrorText();
  EXPECT_EQ(*plain, "hello\n");

  // Gzip members may follow one another in a stream; their contents come out joined.
  auto both = DecompressByGzip(foreign + *CompressByGzip("again"));
  ASSERT_TRUE(both) << both.ErrorText();
  EXPECT_EQ(*both, "hello\nagain");
}

TEST(Gzip, BadInputIsAnError) {
  const std::string good = *CompressByGzip(randomBytes(100000, 7));
  std::string corrupt_data = good;
  corrupt_data[good.size() / 2] ^= 0x55;
  std::string corrupt_crc = good;
  // The last eight bytes are the CRC-32 followed by the plain size, both little-endian: size - 6
  // falls within the checksum, and size - 4 is the lowest byte of the size.
  corrupt_crc[good.size() - 6] ^= 0x01;
  std::string wrong_size = good;  // The trailer's plain size, which the whole-buffer inflate trusts.
  wrong_size[good.size() - 4] ^= 0x01;

  struct Case {
    const char* name;
    std::string in;
  };
  const Case cases[] = {
      {"empty", ""},
      {"not gzip", "hello, this is plain text and not a gzip stream"},
      {"header only, cut", good.substr(0, 5)},
      {"cut in the data", good.substr(0, good.size() / 2)},
      {"cut in the trailer", good.substr(0, good.size() - 4)},
      {"corrupt data", corrupt_data},
      {"corrupt checksum", corrupt_crc},
      {"wrong size in the trailer", wrong_size},
      {"garbage after the stream", good + "junk"},
  };
  for (const auto& c : cases) {
    auto out = DecompressByGzip(c.in);
    EXPECT_FALSE(out) << c.name;
    // A match at position 0 makes this a prefix test: every failure here carries the same "gzip: "
    // lead.
    EXPECT_EQ(out.ErrorText().rfind("gzip: ", 0), 0u) << c.name << ": " << out.ErrorText();
  }
  EXPECT_EQ(DecompressByGzip("hello, this is plain text").ErrorText(), "gzip: invalid header");
  // A stream that starts well but stops early is told apart from one that was never gzip.
  EXPECT_EQ(DecompressByGzip(good.substr(0, good.size() / 2)).ErrorText(), "gzip: unexpected EOF");
}

}  // namespace
}  // namespace ozmo::tools

namespace ozmo::tools {
namespace {

TEST(Gzip, OutputBeyondTheLimitIsAnError) {
  std::string zeros(1 << 20, '\0');
  auto packed = CompressByGzip(zeros);
  ASSERT_TRUE(packed);
  EXPECT_LT(packed->size(), 4096u);
  // A megabyte of zeros packs into under 4 KiB, so the bound must apply to what comes out, not to
  // what goes in.
  auto bounded = DecompressByGzip(*packed, 1000);
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().text(), "gzip: content exceeds limit 1000");
  // The limit is inclusive: content of exactly that many bytes still unpacks.
  EXPECT_EQ(DecompressByGzip(*packed, zeros.size())->size(), zeros.size());

  // The same at the limit for a body that compresses as log lines do (inflated whole, in one call).
  const std::string data = randomBytes(300000, 9);
  packed = CompressByGzip(data);
  ASSERT_TRUE(packed);
  bounded = DecompressByGzip(*packed, data.size() - 1);
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().text(), "gzip: content exceeds limit 299999");
  EXPECT_TRUE(*DecompressByGzip(*packed, data.size()) == data);
}

}  // namespace
}  // namespace ozmo::tools
