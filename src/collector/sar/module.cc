#include "collector/sar/module.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <cstring>
#include <iterator>

namespace ozmo::collector::sar {

void appendFixed2(std::string& out, double value) {
  // A line holds some 140 figures, and a general float formatter costs far more than the integer work
  // below: |value| is mant * 2^e exactly, and the hundredfold rounded half to even, as printf rounds the
  // exact value, comes from shifts while mant * 100 * 2^e fits 64 bits. Larger values, infinities and NaN
  // go to fmt, compiled once.
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const int exp_bits = static_cast<int>((bits >> 52) & 0x7ff);
  std::uint64_t mant = bits & ((std::uint64_t{1} << 52) - 1);
  int e = -1074;  // Subnormal.
  if (exp_bits != 0) {
    mant |= std::uint64_t{1} << 52;
    e = exp_bits - 1075;
  }
  if (exp_bits == 0x7ff || e > 3) {
    fmt::format_to(std::back_inserter(out), FMT_COMPILE("{:.2f}"), value);
    return;
  }
  const std::uint64_t scaled = mant * 100;  // Below 2^60.
  std::uint64_t hundredths = 0;
  if (e >= 0) {
    hundredths = scaled << e;
  } else if (e > -64) {
    const int shift = -e;
    const std::uint64_t kept = scaled >> shift;
    const std::uint64_t rest = scaled & ((std::uint64_t{1} << shift) - 1);
    const std::uint64_t half = std::uint64_t{1} << (shift - 1);
    hundredths = kept + ((rest > half || (rest == half && (kept & 1) != 0)) ? 1 : 0);
  }  // Else below a two-hundredth: 0.
  if ((bits >> 63) != 0) out += '-';
  fmt::format_to(std::back_inserter(out), FMT_COMPILE("{}"), hundredths / 100);
  const auto cents = static_cast<unsigned>(hundredths % 100);
  out += '.';
  out += static_cast<char>('0' + cents / 10);
  out += static_cast<char>('0' + cents % 10);
}

}  // namespace ozmo::collector::sar
