#include <limits>

#include <gtest/gtest.h>

#include "runtime/format.h"

namespace qb::runtime {
namespace {

using namespace std::chrono_literals;

// Named names its own type for %T; Unnamed has only its text.
struct Named {
  std::string String() const { return "true"; }
  std::string TypeName() const { return "pkg.named"; }
};
struct Unnamed {
  std::string String() const { return "u"; }
};

TEST(Format, Verbs) {
  struct Case {
    std::string got, want;
  };
  const std::vector<std::string> list = {"a", "b"};
  const Case cases[] = {
      {Format("%016x", 0x4cf73f7d53fb0056ULL), "4cf73f7d53fb0056"},
      {Format("%016x", 1), "0000000000000001"},
      {Format("%04X", 0xab), "00AB"},
      {Format("%02x", 5), "05"},
      {Format("%x", 255), "ff"},
      {Format("%x", "AZ"), "415a"},
      {Format("%.2f", 10.0), "10.00"},
      {Format("%.1f", 12.34), "12.3"},
      {Format("%t", true), "true"},
      {Format("%-2s|", "a"), "a |"},
      {Format("%q", "a\"b\\c\n"), R"("a\"b\\c\n")"},
      {Format("%q", "\x1b"), R"("\x1b")"},
      {Format("%q", "\xe2\x80\xa8 \xc3\xa9 \xff"), "\"\\u2028 \xc3\xa9 \\xff\""},
      {Format("%d|%5d|%-5d|%05d", -3, 42, 42, -42), "-3|   42|42   |-0042"},
      {Format("%v %v %v", 1.5, false, Error("bad")), "1.5 false bad"},
      {Format("%v", list), "[a b]"},
      {Format("%v", 90s), "1m30s"},
      {Format("%#v", "x"), "\"x\""},
      {Format("%T %T", "s", 1), "string int"},
      {Format("%T: %#v|%T: %#v", Named{}, Named{}, Unnamed{}, Unnamed{}), "pkg.named: true|object: u"},
      {Format("x", Named{}), "x%!(EXTRA pkg.named=true)"},
      {Format("100%%"), "100%"},
      {Format("%d"), "%!d(MISSING)"},
      {Format("x", 1), "x%!(EXTRA int=1)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// Non-finite values print the same with every float verb and precision; an
// infinity carries its sign even without the plus flag.
TEST(Format, FloatVerbsOnNonFinite) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {Format("%f", inf), "+Inf"},   {Format("%+f", inf), "+Inf"},   {Format("%.2f", -inf), "-Inf"},
      {Format("%e", inf), "+Inf"},   {Format("%.3g", -inf), "-Inf"}, {Format("%v", inf), "+Inf"},
      {Format("%+v", -inf), "-Inf"}, {Format("%f", nan), "NaN"},     {Format("%.1e", nan), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, PlainAndLineForms) {
  EXPECT_EQ(Sprintln("a", 1), "a 1\n");
  EXPECT_EQ(Sprint("a", 1, 2), "a1 2");
  EXPECT_EQ(Sprint(1, 2), "1 2");
  EXPECT_EQ(Sprint("illegal value for --log-type:", "x"), "illegal value for --log-type:x");
}

TEST(Format, DurationText) {
  struct Case {
    Duration d;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},         {1ns, "1ns"},      {1500ns, "1.5\xC2\xB5s"}, {250ms, "250ms"}, {1500ms, "1.5s"},
      {30s, "30s"},        {60s, "1m0s"},     {90s, "1m30s"},           {1h, "1h0m0s"},   {-1500ms, "-1.5s"},
      {1001us, "1.001ms"}, {3661s, "1h1m1s"},
  };
  for (const Case& c : cases) EXPECT_EQ(DurationText(c.d), c.want) << c.d.count();
}

TEST(Format, FloatText) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {1e6, "1e+06"},       {100000, "100000"}, {1.5e-5, "1.5e-05"}, {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},   {0.1, "0.1"},       {-2.5, "-2.5"},      {1e21, "1e+21"},
      {123.456, "123.456"}, {0, "0"},           {1e100, "1e+100"},   {31.0 / 3, "10.333333333333334"},
  };
  for (const Case& c : cases) EXPECT_EQ(FloatText(c.v), c.want);
}

// std::to_chars' fixed form minimises characters, not significant digits, so
// large values would come out with spurious non-zero digits.
TEST(Format, PositionalFloatText) {
  struct Case {
    double v;
    std::string want;
  };
  const Case cases[] = {
      {5, "5"},
      {1e6, "1000000"},
      {0.25, "0.25"},
      {1e-7, "0.0000001"},
      {1e21, "1" + std::string(21, '0')},
      {1e23, "1" + std::string(23, '0')},
      {18446744073709551616.0, "18446744073709552000"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {1.5, "1.5"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(PositionalFloatText(c.v), c.want) << c.want;
}

}  // namespace
}  // namespace qb::runtime
