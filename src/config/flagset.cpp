#include "config/flagset.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "runtime/fault.h"
#include "runtime/format.h"
#include "runtime/text.h"

namespace qb::config {

namespace {

using runtime::IsDigit;

using qb::runtime::Format;

const Error kSyntax("parse error");
const Error kRange("value out of range");

// Reads the magnitude of an integer text without sign: hexadecimal after
// "0x"/"0X", octal after a leading "0", else decimal. Blanks, "_", "0b" and
// every other byte are refused; overflow is an error, never a wrap.
Result<uint64_t> ParseMagnitude(std::string_view s) {
  if (s.empty()) return kSyntax;
  unsigned base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return kSyntax;
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    unsigned d;
    if (IsDigit(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return kSyntax;
    }
    if (d >= base) return kSyntax;
    if (v > (std::numeric_limits<uint64_t>::max() - d) / base) overflow = true;
    v = v * base + d;
  }
  if (overflow) return kRange;
  return v;
}

// Checks the layout of a decimal float text: optional sign, digits with an
// optional fraction (at least one digit), optional exponent.
bool IsDecimalFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

struct Unit {
  std::string_view name;
  uint64_t ns;
};
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},  // U+03BC Greek small mu
    {"ms", 1000 * 1000},
    {"s", 1000ULL * 1000 * 1000},
    {"m", 60ULL * 1000 * 1000 * 1000},
    {"h", 3600ULL * 1000 * 1000 * 1000},
};

}  // namespace

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return kSyntax;
}

Result<int64_t> ParseInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto m = ParseMagnitude(s);
  if (!m.ok()) return m.error();
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    if (*m > kMaxPos + 1) return kRange;
    return static_cast<int64_t>(0 - *m);
  }
  if (*m > kMaxPos) return kRange;
  return static_cast<int64_t>(*m);
}

Result<uint64_t> ParseUint64(std::string_view s) { return ParseMagnitude(s); }

Result<double> ParseFloat64(std::string_view s) {
  if (!IsDecimalFloat(s)) return kSyntax;
  std::string_view body = s[0] == '+' ? s.substr(1) : s;
  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too small to represent reads as the nearest value (zero at worst); too
    // large is refused.
    double near = std::strtod(std::string(body).c_str(), nullptr);
    if (std::isinf(near)) return kRange;
    return near;
  }
  if (ec != std::errc() || ptr != body.data() + body.size()) return kSyntax;
  return v;
}

Result<Duration> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Error(Format("invalid duration %q", orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(IsDigit(s[0]) || s[0] == '.')) return invalid();
    // The whole part, then an optional fraction scaled to the unit below.
    uint64_t whole = 0;
    bool overflow = false;
    size_t i = 0;
    while (i < s.size() && IsDigit(s[i])) {
      unsigned d = static_cast<unsigned>(s[i] - '0');
      if (whole > (kLimit - d) / 10) overflow = true;
      if (!overflow) whole = whole * 10 + d;
      ++i;
    }
    bool pre = i > 0;
    uint64_t frac = 0;
    uint64_t scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      while (i < s.size() && IsDigit(s[i])) {
        // Digits beyond what 64 bits can scale are dropped.
        if (scale <= std::numeric_limits<uint64_t>::max() / 10 && frac <= std::numeric_limits<uint64_t>::max() / 10) {
          frac = frac * 10 + static_cast<unsigned>(s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      post = i > start;
    }
    if (!pre && !post) return invalid();
    if (overflow) return invalid();
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    std::string_view unit_text = s.substr(i, u - i);
    if (unit_text.empty()) return Error(Format("missing unit in duration %q", orig));
    const Unit* unit = nullptr;
    for (const Unit& cand : kUnits) {
      if (cand.name == unit_text) unit = &cand;
    }
    if (!unit) return Error(Format("unknown unit %q in duration %q", unit_text, orig));
    if (whole > kLimit / unit->ns) return invalid();
    uint64_t v = whole * unit->ns;
    if (frac > 0) {
      // frac / scale < 1, so the product stays below unit->ns.
      long double f =
          static_cast<long double>(frac) * static_cast<long double>(unit->ns) / static_cast<long double>(scale);
      v += static_cast<uint64_t>(f);
      if (v > kLimit) return invalid();
    }
    if (total > kLimit - v) return invalid();
    total += v;
    s.remove_prefix(u);
  }
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

std::string BoolText(bool v) { return v ? "true" : "false"; }
std::string Int64Text(int64_t v) { return std::to_string(v); }
std::string Uint64Text(uint64_t v) { return std::to_string(v); }
std::string Float64Text(double v) { return qb::runtime::FloatText(v); }
std::string DurationValueText(Duration v) { return qb::runtime::DurationText(v); }

void FlagSet::Define(std::string_view name, std::string_view usage, std::unique_ptr<Value> value,
                     std::shared_ptr<void> storage) {
  if (flags_.count(name) != 0) {
    throw qb::runtime::Fault(Format("%s flag redefined: %s", name_, name));
  }
  Flag f;
  f.name = std::string(name);
  f.usage = std::string(usage);
  f.def_value = value->String();
  f.value = std::move(value);
  f.storage = std::move(storage);
  flags_.emplace(f.name, std::move(f));
}

void FlagSet::BoolVar(bool* p, std::string_view name, bool def, std::string_view usage) {
  *p = def;
  Define(name, usage, std::make_unique<detail::BoundValue<bool>>(p));
}
void FlagSet::Int64Var(int64_t* p, std::string_view name, int64_t def, std::string_view usage) {
  *p = def;
  Define(name, usage, std::make_unique<detail::BoundValue<int64_t>>(p));
}
void FlagSet::Uint64Var(uint64_t* p, std::string_view name, uint64_t def, std::string_view usage) {
  *p = def;
  Define(name, usage, std::make_unique<detail::BoundValue<uint64_t>>(p));
}
void FlagSet::Float64Var(double* p, std::string_view name, double def, std::string_view usage) {
  *p = def;
  Define(name, usage, std::make_unique<detail::BoundValue<double>>(p));
}
void FlagSet::StringVar(std::string* p, std::string_view name, std::string_view def, std::string_view usage) {
  *p = std::string(def);
  Define(name, usage, std::make_unique<detail::BoundValue<std::string>>(p));
}
void FlagSet::DurationVar(Duration* p, std::string_view name, Duration def, std::string_view usage) {
  *p = def;
  Define(name, usage, std::make_unique<detail::BoundValue<Duration>>(p));
}

template <typename T>
T* FlagSet::Owned(std::string_view name, T def, std::string_view usage) {
  auto storage = std::make_shared<T>(std::move(def));
  T* p = storage.get();
  Define(name, usage, std::make_unique<detail::BoundValue<T>>(p), storage);
  return p;
}

bool* FlagSet::Bool(std::string_view name, bool def, std::string_view usage) { return Owned(name, def, usage); }
int64_t* FlagSet::Int64(std::string_view name, int64_t def, std::string_view usage) { return Owned(name, def, usage); }
uint64_t* FlagSet::Uint64(std::string_view name, uint64_t def, std::string_view usage) {
  return Owned(name, def, usage);
}
double* FlagSet::Float64(std::string_view name, double def, std::string_view usage) { return Owned(name, def, usage); }
std::string* FlagSet::String(std::string_view name, std::string_view def, std::string_view usage) {
  return Owned(name, std::string(def), usage);
}
Duration* FlagSet::DurationOpt(std::string_view name, Duration def, std::string_view usage) {
  return Owned(name, def, usage);
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

Status FlagSet::Set(std::string_view name, std::string_view text) {
  auto it = flags_.find(name);
  if (it == flags_.end()) return Error(runtime::ErrorCode::kNoSuchFlag, Format("no such flag -%v", name));
  Status st = it->second.value->Set(text);
  if (!st.ok()) return st;
  marks_.emplace(name);
  return {};
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : flags_) fn(flag);
}

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : flags_) {
    if (marks_.count(name) != 0) fn(flag);
  }
}

Status FlagSet::Parse(std::span<const std::string> args) {
  size_t i = 0;
  bool done = false;
  while (!done && i < args.size()) {
    Status st = ParseOne(args, i, done);
    if (!st.ok()) return st;
  }
  read_ = i;
  return {};
}

Status FlagSet::ParseOne(std::span<const std::string> args, size_t& i, bool& done) {
  const std::string& s = args[i];
  if (s.size() < 2 || s[0] != '-') {
    done = true;
    return {};
  }
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the options; Read does not count it.
      done = true;
      return {};
    }
  }
  std::string_view name = std::string_view(s).substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') return Error(Format("bad flag syntax: %s", s));
  ++i;
  bool has_value = false;
  std::string_view value;
  if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) return Error(Format("flag provided but not defined: -%s", name));
  Value& v = *it->second.value;
  if (v.IsBoolFlag()) {
    Status st = v.Set(has_value ? value : std::string_view("true"));
    if (!st.ok()) return Error(Format("invalid boolean value %q for -%s: %v", value, name, st.error()));
  } else {
    if (!has_value && i < args.size()) {
      value = args[i];
      ++i;
      has_value = true;
    }
    if (!has_value) return Error(Format("flag needs an argument: -%s", name));
    Status st = v.Set(value);
    if (!st.ok()) return Error(Format("invalid value %q for flag -%s: %v", value, name, st.error()));
  }
  marks_.emplace(name);
  return {};
}

}  // namespace qb::config
