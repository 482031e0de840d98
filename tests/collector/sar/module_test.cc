#include "collector/sar/module.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace ozmo::collector::sar {
namespace {

// The figures of a line are rendered without a float formatter; each must read as fmt's (and printf's)
// "%.2f" does: the same digits, halves rounded to even on the exact binary value, the sign of a negative
// value that rounds to zero kept, and values too large for the integer path handed over whole.
TEST(AppendFixed2, RendersAsTheFloatFormatterDoes) {
  std::vector<double> values = {0.0,
                                -0.0,
                                0.005,
                                0.015,
                                0.125,
                                0.375,
                                2.675,
                                1.005,
                                -0.001,
                                -0.125,
                                99.995,
                                100.0,
                                0.1 + 0.2,
                                std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::min(),
                                1e15,
                                4503599627370496.5,
                                9007199254740993.0,
                                7.2e16,
                                1.5e17,
                                1e300,
                                std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN()};
  // Every exact half-hundredth up to 2^20, and each neighbour a step away.
  for (int k = 1; k < (1 << 20); k += 2) {
    const double tie = k / 200.0;
    values.push_back(tie);
    values.push_back(std::nextafter(tie, 0.0));
    values.push_back(std::nextafter(tie, 1e300));
  }
  // Random bit patterns over every exponent, and random rates as the modules compute them.
  std::mt19937_64 gen(42);
  for (int i = 0; i < 200000; ++i) {
    std::uint64_t bits = gen();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    values.push_back(v);
    values.push_back(static_cast<double>(gen() % 100000000) / 10);
    values.push_back(static_cast<double>(gen() % 1000000) * 100 / static_cast<double>(1 + gen() % 1000000));
  }
  size_t wrong = 0;
  for (double v : values) {
    std::string got = "x";
    appendFixed2(got, v);
    const std::string want = "x" + fmt::format("{:.2f}", v);
    if (got != want && ++wrong <= 10) ADD_FAILURE() << fmt::format("{:a}: got {} want {}", v, got, want);
  }
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace ozmo::collector::sar
