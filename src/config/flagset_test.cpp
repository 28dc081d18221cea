#include "config/flagset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "config/config.h"
#include "config/values.h"
#include "runtime/fault.h"

namespace qb::config {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Sets `text` on a fresh option and gives its text form, or "ERR:" + reason.
template <typename Define>
std::string SetText(Define define, std::string_view text) {
  FlagSet fs("t");
  define(fs);
  Status st = fs.Set("x", text);
  if (!st.ok()) return "ERR:" + st.error().message();
  return fs.Lookup("x")->value->String();
}

std::string BoolSet(std::string_view t) {
  return SetText([](FlagSet& f) { f.Bool("x", false, ""); }, t);
}
std::string IntSet(std::string_view t) {
  return SetText([](FlagSet& f) { f.Int64("x", 0, ""); }, t);
}
std::string UintSet(std::string_view t) {
  return SetText([](FlagSet& f) { f.Uint64("x", 0, ""); }, t);
}
std::string FloatSet(std::string_view t) {
  return SetText([](FlagSet& f) { f.Float64("x", 0, ""); }, t);
}
std::string DurSet(std::string_view t) {
  return SetText([](FlagSet& f) { f.DurationOpt("x", Duration(0), ""); }, t);
}

struct SetCase {
  std::string in;
  std::string want;  // text form, or "ERR" for a refusal
};

void Check(std::string (*set)(std::string_view), const std::vector<SetCase>& cases) {
  for (const SetCase& c : cases) {
    std::string got = set(c.in);
    if (c.want == "ERR") {
      EXPECT_THAT(got, StartsWith("ERR:")) << "input " << c.in;
    } else {
      EXPECT_EQ(got, c.want) << "input " << c.in;
    }
  }
}

TEST(KindsTest, Bool) {
  Check(BoolSet, {{"1", "true"},
                  {"t", "true"},
                  {"T", "true"},
                  {"TRUE", "true"},
                  {"true", "true"},
                  {"True", "true"},
                  {"0", "false"},
                  {"f", "false"},
                  {"F", "false"},
                  {"FALSE", "false"},
                  {"false", "false"},
                  {"False", "false"},
                  {"yes", "ERR"},
                  {"TRue", "ERR"},
                  {"", "ERR"},
                  {" true", "ERR"},
                  {"true ", "ERR"},
                  {"2", "ERR"}});
}

TEST(KindsTest, SignedInteger) {
  Check(IntSet, {{"0x1f", "31"},
                 {"0X1F", "31"},
                 {"010", "8"},
                 {"0", "0"},
                 {"-0x10", "-16"},
                 {"+5", "5"},
                 {"-5", "-5"},
                 {"9223372036854775807", "9223372036854775807"},
                 {"-9223372036854775808", "-9223372036854775808"},
                 {"08", "ERR"},
                 {"9223372036854775808", "ERR"},
                 {"-9223372036854775809", "ERR"},
                 {"99999999999999999999999", "ERR"},
                 {" 5", "ERR"},
                 {"5 ", "ERR"},
                 {"0b101", "ERR"},
                 {"1_000", "ERR"},
                 {"1.0", "ERR"},
                 {"0x", "ERR"},
                 {"-", "ERR"},
                 {"+-1", "ERR"},
                 {"", "ERR"}});
}

TEST(KindsTest, UnsignedInteger) {
  Check(UintSet, {{"18446744073709551615", "18446744073709551615"},
                  {"0x10", "16"},
                  {"017", "15"},
                  {"-1", "ERR"},
                  {"+1", "ERR"},
                  {"18446744073709551616", "ERR"},
                  {"0x10000000000000000", "ERR"},
                  {" 1", "ERR"}});
}

TEST(KindsTest, Float) {
  Check(FloatSet, {{"1e6", "1e+06"},
                   {"1234567", "1.234567e+06"},
                   {"123456789", "1.23456789e+08"},
                   {"100000", "100000"},
                   {"0.0001", "0.0001"},
                   {"0.00001", "1e-05"},
                   {"1.5e-5", "1.5e-05"},
                   {"1.0", "1"},
                   {"360.0", "360"},
                   {"-2.5", "-2.5"},
                   {"+2.5", "2.5"},
                   {".5", "0.5"},
                   {"1e300", "1e+300"},
                   {"1e-400", "0"},
                   {"1e400", "ERR"},
                   {"inf", "ERR"},
                   {"nan", "ERR"},
                   {"Infinity", "ERR"},
                   {"0x1p3", "ERR"},
                   {"", "ERR"},
                   {" 1", "ERR"},
                   {"1 ", "ERR"},
                   {"1e", "ERR"},
                   {".", "ERR"}});
}

TEST(KindsTest, Duration) {
  Check(DurSet, {{"1.5h", "1h30m0s"},
                 {"2h45m", "2h45m0s"},
                 {"90s", "1m30s"},
                 {"1m", "1m0s"},
                 {"1500us", "1.5ms"},
                 {"1\u00b5s", "1\u00b5s"},
                 {"1\u03bcs", "1\u00b5s"},
                 {"-1.5s", "-1.5s"},
                 {"0", "0s"},
                 {"-0", "0s"},
                 {"300ms", "300ms"},
                 {"1h1m1s1ms1us1ns", "1h1m1.001001001s"},
                 {".5s", "500ms"},
                 {"2562047h47m16.854775807s", "2562047h47m16.854775807s"},
                 {"-2562047h47m16.854775808s", "-2562047h47m16.854775808s"},
                 {"2562047h47m16.854775808s", "ERR"},
                 {"1", "ERR"},
                 {"", "ERR"},
                 {"1d", "ERR"},
                 {"s", "ERR"},
                 {"1.5", "ERR"},
                 {".s", "ERR"},
                 {"9999999999h", "ERR"},
                 {"99999999999999999999ns", "ERR"},
                 {" 1s", "ERR"}});
}

TEST(KindsTest, DurationErrorsNameTheText) {
  EXPECT_EQ(DurSet("1d"), "ERR:unknown unit \"d\" in duration \"1d\"");
  EXPECT_EQ(DurSet("1.5"), "ERR:missing unit in duration \"1.5\"");
  EXPECT_EQ(DurSet("x"), "ERR:invalid duration \"x\"");
}

TEST(KindsTest, DefaultTextIsTakenAtDefinition) {
  FlagSet fs("t");
  fs.DurationOpt("d", 1min, "");
  fs.Float64("f", 1e6, "");
  ASSERT_TRUE(fs.Set("d", "5s").ok());
  EXPECT_EQ(fs.Lookup("d")->def_value, "1m0s");
  EXPECT_EQ(fs.Lookup("d")->value->String(), "5s");
  EXPECT_EQ(fs.Lookup("f")->def_value, "1e+06");
}

// Callers skip unknown names by code: a value that fails to parse never
// carries it, whatever its text says.
TEST(KindsTest, SetTellsAnUnknownNameByCode) {
  FlagSet fs("t");
  fs.DurationOpt("d", 1min, "");
  Status unknown = fs.Set("nope", "1s");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().code(), qb::runtime::ErrorCode::kNoSuchFlag);
  EXPECT_EQ(unknown.error().message(), "no such flag -nope");
  Status invalid = fs.Set("d", "no such flag");
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().code(), qb::runtime::ErrorCode::kNone);
}

TEST(ValuesTest, StringSlice) {
  StringSlice s{"uuid"};
  ASSERT_TRUE(s.Set("a,,b").ok());
  EXPECT_EQ(s.items(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.String(), "a,b");
  ASSERT_TRUE(s.Set("a, b").ok());
  EXPECT_EQ(s.items(), (std::vector<std::string>{"a", " b"}));
  for (std::string_view empty : {",,,", ""}) {
    Status st = s.Set(empty);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "empty list");
    EXPECT_TRUE(s.items().empty()) << empty;
    EXPECT_EQ(s.String(), "");
  }
}

TEST(ValuesTest, StringChoose) {
  StringChoose c = NewStringChooseMap({{"no", 0}, {"name", 0x400}, {"value", 0x800}, {"both", 0xC00}}, "no");
  EXPECT_EQ(c.String(), "no");
  ASSERT_TRUE(c.Set("both").ok());
  EXPECT_EQ(c.Int(), 3072);
  EXPECT_TRUE(c.Is("both"));
  Status st = c.Set("Both");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "value not allowed");
  EXPECT_EQ(c.String(), "both");
  ASSERT_TRUE(c.Set("no").ok());
  EXPECT_FALSE(c.Is("NO"));

  StringChoose plain = NewStringChoose("sync", {"async", "auto"});
  for (const char* name : {"sync", "async", "auto"}) {
    ASSERT_TRUE(plain.Set(name).ok());
    EXPECT_EQ(plain.Int(), 0) << name;
  }
}

TEST(ValuesTest, Faults) {
  try {
    NewStringChooseMap({{"yes", 1}}, "maybe");
    FAIL() << "no fault";
  } catch (const qb::runtime::Fault& f) {
    EXPECT_EQ(f.message(), "Invalid StringChoose map default option [maybe]");
  }
  FlagSet fs("qb-ruruz-query");
  fs.Int64("max-conn", 8000, "");
  try {
    fs.Int64("max-conn", 1, "");
    FAIL() << "no fault";
  } catch (const qb::runtime::Fault& f) {
    EXPECT_EQ(f.message(), "qb-ruruz-query flag redefined: max-conn");
  }
}

enum class Level : int64_t { kLow = 1, kHigh = 7 };
enum class Toggle : bool { kOff = false, kOn = true };
enum class Small : int8_t { kA = 1 };
struct NotAValue {
  int x = 0;
};

TEST(AddTest, WorksOutTheKind) {
  Config c;
  c.Name = "t";
  c.Init();
  bool b = true;
  double d = 2.5;
  Duration dur = 3s;
  std::string s = "x";
  int64_t i = -3;
  uint64_t u = 3;
  StringSlice list{"a"};
  Level level = Level::kHigh;
  Toggle toggle = Toggle::kOn;
  long long ll = 5;
  c.Add(b, "b", "");
  c.Add(d, "d", "");
  c.Add(dur, "dur", "");
  c.Add(s, "s", "");
  c.Add(i, "i", "");
  c.Add(u, "u", "");
  c.Add(list, "list", "");
  c.Add(level, "level", "");
  c.Add(toggle, "toggle", "");
  c.Add(ll, "ll", "");
  FlagSet& f = *c.flags;
  EXPECT_EQ(f.Lookup("b")->def_value, "true");
  EXPECT_TRUE(f.Lookup("b")->value->IsBoolFlag());
  EXPECT_EQ(f.Lookup("d")->def_value, "2.5");
  EXPECT_EQ(f.Lookup("dur")->def_value, "3s");
  EXPECT_EQ(f.Lookup("s")->def_value, "x");
  EXPECT_EQ(f.Lookup("i")->def_value, "-3");
  EXPECT_EQ(f.Lookup("u")->def_value, "3");
  EXPECT_EQ(f.Lookup("list")->def_value, "a");
  EXPECT_EQ(f.Lookup("level")->def_value, "7");
  EXPECT_EQ(f.Lookup("toggle")->def_value, "true");
  EXPECT_TRUE(f.Lookup("toggle")->value->IsBoolFlag());
  EXPECT_EQ(f.Lookup("ll")->def_value, "5");

  std::vector<std::string> args{"-b=false", "-i", "0x10", "-u=7", "-list=p,q", "-level=1", "-toggle=0", "-dur=1m"};
  ASSERT_TRUE(f.Parse(args).ok());
  EXPECT_FALSE(b);
  EXPECT_EQ(i, 16);
  EXPECT_EQ(u, 7u);
  EXPECT_EQ(list.String(), "p,q");
  EXPECT_EQ(level, Level::kLow);
  EXPECT_EQ(toggle, Toggle::kOff);
  EXPECT_EQ(dur, 1min);

  auto unsupported = [&](auto& var) {
    try {
      c.Add(var, "x", "");
      return std::string("no fault");
    } catch (const qb::runtime::Fault& fault) {
      return fault.message();
    }
  };
  int narrow = 1;
  Small small = Small::kA;
  NotAValue other;
  const int64_t fixed = 1;
  EXPECT_EQ(unsupported(narrow), "variable type not supported for option x");
  EXPECT_EQ(unsupported(small), "variable type not supported for option x");
  EXPECT_EQ(unsupported(other), "variable type not supported for option x");
  EXPECT_EQ(unsupported(fixed), "variable type not supported for option x");
}

}  // namespace
}  // namespace qb::config
