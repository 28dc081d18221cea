#include "runtime/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace qb::runtime {
namespace {

struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
  char verb = 'v';
};

std::string TypeName(const Arg& a) {
  switch (a.kind()) {
    case Arg::Kind::kText:
      return "string";
    case Arg::Kind::kInt:
      return "int";
    case Arg::Kind::kUint:
      return "uint";
    case Arg::Kind::kFloat:
      return "float64";
    case Arg::Kind::kBool:
      return "bool";
    case Arg::Kind::kError:
      return "error";
    case Arg::Kind::kDuration:
      return "duration";
    case Arg::Kind::kTime:
      return "time";
    case Arg::Kind::kList:
      return "list";
    case Arg::Kind::kCustom: {
      std::string named = a.customType();
      return named.empty() ? "object" : named;
    }
  }
  return "?";
}

void AppendUtf8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& r) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  size_t n;
  uint32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(k) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

// Code points that print as themselves inside a quoted literal: letters,
// marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrintable(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA1 || r == 0xAD) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F) ||
      r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || (r >= 0xE000 && r <= 0xF8FF) ||
      (r & 0xFFFE) == 0xFFFE || r >= 0xF0000) {
    return false;
  }
  return true;
}

void AppendHex(std::string& out, uint64_t v, int digits, bool upper) {
  const char* d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (int k = digits - 1; k >= 0; --k) out += d[(v >> (4 * k)) & 0xF];
}

std::string Digits(uint64_t v, unsigned base, bool upper) {
  if (v == 0) return "0";
  const char* d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  while (v) {
    s.insert(s.begin(), d[v % base]);
    v /= base;
  }
  return s;
}

// Pads `body` to the directive's width; zero padding goes after a sign.
std::string Pad(std::string body, const Spec& sp, bool numeric) {
  if (sp.width < 0) return body;
  const size_t width = static_cast<size_t>(sp.width);
  if (body.size() >= width) return body;
  // Count code points, not bytes, for text.
  size_t len = 0;
  for (char c : body) len += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (len >= width) return body;
  size_t fill = width - len;
  if (sp.minus) return body + std::string(fill, ' ');
  if (sp.zero && numeric) {
    size_t at = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    body.insert(at, std::string(fill, '0'));
    return body;
  }
  return std::string(fill, ' ') + body;
}

std::string IntText(bool neg, uint64_t mag, const Spec& sp) {
  std::string s;
  switch (sp.verb) {
    case 'x':
      s = Digits(mag, 16, false);
      break;
    case 'X':
      s = Digits(mag, 16, true);
      break;
    case 'o':
      s = Digits(mag, 8, false);
      break;
    case 'b':
      s = Digits(mag, 2, false);
      break;
    default:
      s = Digits(mag, 10, false);
      break;
  }
  if (sp.prec >= 0 && s.size() < static_cast<size_t>(sp.prec))
    s.insert(0, static_cast<size_t>(sp.prec) - s.size(), '0');
  if (sp.sharp && (sp.verb == 'x' || sp.verb == 'X')) s.insert(0, sp.verb == 'x' ? "0x" : "0X");
  if (neg) {
    s.insert(s.begin(), '-');
  } else if (sp.plus) {
    s.insert(s.begin(), '+');
  } else if (sp.space) {
    s.insert(s.begin(), ' ');
  }
  return s;
}

std::string FloatSpec(double v, const Spec& sp) {
  char verb = sp.verb;
  if (verb == 'v' || (verb == 'g' && sp.prec < 0)) {
    std::string s = FloatText(v);
    if (sp.plus && !s.empty() && s[0] != '-' && s[0] != '+') s.insert(s.begin(), '+');
    return s;
  }
  // An infinity always shows its sign, asked for or not, as in the shortest form.
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  char fmt[16];
  int prec = sp.prec < 0 ? 6 : sp.prec;
  std::snprintf(fmt, sizeof fmt, "%%%s.%d%c", sp.plus ? "+" : "", prec,
                (verb == 'e' || verb == 'E' || verb == 'g' || verb == 'G') ? verb : 'f');
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, fmt, v);
  if (n < 0) return "";
  const size_t len = static_cast<size_t>(n);
  if (len < sizeof buf) return std::string(buf, len);
  std::string big(len + 1, '\0');
  std::snprintf(big.data(), big.size(), fmt, v);
  big.resize(len);
  return big;
}

std::string HexBytes(std::string_view s, const Spec& sp) {
  std::string out;
  bool upper = sp.verb == 'X';
  for (size_t i = 0; i < s.size(); ++i) {
    if (sp.space && i > 0) out += ' ';
    AppendHex(out, static_cast<unsigned char>(s[i]), 2, upper);
  }
  return out;
}

std::string Render(const Arg& a, const Spec& sp);

std::string RenderList(const Arg& a, const Spec& sp) {
  std::string out = "[";
  for (size_t i = 0; i < a.size(); ++i) {
    if (i) out += ' ';
    Spec inner = sp;
    inner.width = -1;
    out += Render(a.elem(i), inner);
  }
  out += "]";
  return out;
}

std::string Render(const Arg& a, const Spec& sp) {
  char verb = sp.verb;
  if (verb == 'T') return Pad(TypeName(a), sp, false);
  switch (a.kind()) {
    case Arg::Kind::kText:
    case Arg::Kind::kError:
    case Arg::Kind::kCustom: {
      std::string owned;
      std::string_view t;
      if (a.kind() == Arg::Kind::kCustom) {
        owned = a.custom();
        t = owned;
      } else {
        t = a.text();
      }
      if (verb == 'x' || verb == 'X') return Pad(HexBytes(t, sp), sp, false);
      if (verb == 'q' || (verb == 'v' && sp.sharp && a.kind() == Arg::Kind::kText)) {
        return Pad(Quote(t), sp, false);
      }
      if (sp.prec >= 0 && static_cast<size_t>(sp.prec) < t.size()) t = t.substr(0, static_cast<size_t>(sp.prec));
      return Pad(std::string(t), sp, false);
    }
    case Arg::Kind::kBool:
      return Pad(a.i() ? "true" : "false", sp, false);
    case Arg::Kind::kInt:
    case Arg::Kind::kUint: {
      bool neg = a.kind() == Arg::Kind::kInt && a.i() < 0;
      uint64_t mag = a.kind() == Arg::Kind::kUint ? a.u()
                     : neg                        ? static_cast<uint64_t>(0) - static_cast<uint64_t>(a.i())
                                                  : static_cast<uint64_t>(a.i());
      if (verb == 'c') {
        std::string s;
        AppendUtf8(s, static_cast<uint32_t>(mag));
        return Pad(s, sp, false);
      }
      if (verb == 'q') {
        std::string s;
        AppendUtf8(s, static_cast<uint32_t>(mag));
        std::string q = Quote(s);
        return Pad("'" + q.substr(1, q.size() - 2) + "'", sp, false);
      }
      if (verb == 'f' || verb == 'e' || verb == 'g') {
        double d = neg ? -static_cast<double>(mag) : static_cast<double>(mag);
        return Pad(FloatSpec(d, sp), sp, true);
      }
      return Pad(IntText(neg, mag, sp), sp, true);
    }
    case Arg::Kind::kFloat:
      return Pad(FloatSpec(a.f(), sp), sp, true);
    case Arg::Kind::kDuration:
      if (verb == 'd') {
        const uint64_t bits = static_cast<uint64_t>(a.i());
        return Pad(IntText(a.i() < 0, a.i() < 0 ? -bits : bits, sp), sp, true);
      }
      return Pad(DurationText(Duration(a.i())), sp, false);
    case Arg::Kind::kTime:
      return Pad(TimeText(WallTime(Duration(a.i()))), sp, false);
    case Arg::Kind::kList:
      return Pad(RenderList(a, sp), sp, false);
  }
  return "";
}

}  // namespace

std::string FormatArgs(std::string_view fmt, std::initializer_list<Arg> args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  const Arg* next = args.begin();
  size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i];
    if (c != '%') {
      size_t j = fmt.find('%', i);
      if (j == std::string_view::npos) j = fmt.size();
      out.append(fmt.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    if (fmt[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Spec sp;
    for (; i < fmt.size(); ++i) {
      char f = fmt[i];
      if (f == '-') {
        sp.minus = true;
      } else if (f == '+') {
        sp.plus = true;
      } else if (f == '#') {
        sp.sharp = true;
      } else if (f == ' ') {
        sp.space = true;
      } else if (f == '0') {
        sp.zero = true;
      } else {
        break;
      }
    }
    auto number = [&](int& dst) {
      if (i < fmt.size() && fmt[i] == '*') {
        ++i;
        if (next != args.end()) {
          dst = next->kind() == Arg::Kind::kUint ? static_cast<int>(next->u()) : static_cast<int>(next->i());
          ++next;
        }
        return;
      }
      if (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        dst = 0;
        while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') dst = dst * 10 + (fmt[i++] - '0');
      }
    };
    number(sp.width);
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      sp.prec = 0;
      number(sp.prec);
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // A verb is one code point.
    uint32_t r = 0;
    size_t n = DecodeUtf8(fmt, i, r);
    if (n == 0) n = 1;
    sp.verb = static_cast<char>(r < 0x80 ? r : '?');
    std::string_view verb_text = fmt.substr(i, n);
    i += n;
    if (next == args.end()) {
      out += "%!";
      out.append(verb_text);
      out += "(MISSING)";
      continue;
    }
    out += Render(*next++, sp);
  }
  if (next != args.end()) {
    out += "%!(EXTRA ";
    for (const Arg* a = next; a != args.end(); ++a) {
      if (a != next) out += ", ";
      out += TypeName(*a);
      out += '=';
      out += Render(*a, Spec{});
    }
    out += ')';
  }
  return out;
}

std::string SprintArgs(std::initializer_list<Arg> args) {
  std::string out;
  bool prev_text = true;
  bool first = true;
  for (const Arg& a : args) {
    bool is_text = a.kind() == Arg::Kind::kText;
    if (!first && !is_text && !prev_text) out += ' ';
    out += Render(a, Spec{});
    prev_text = is_text;
    first = false;
  }
  return out;
}

std::string SprintlnArgs(std::initializer_list<Arg> args) {
  std::string out;
  bool first = true;
  for (const Arg& a : args) {
    if (!first) out += ' ';
    out += Render(a, Spec{});
    first = false;
  }
  out += '\n';
  return out;
}

std::string DurationText(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  // Writes v / 10^prec with its fraction, trailing zeros dropped.
  auto frac = [](uint64_t v, int prec, std::string& s) {
    std::string digits;
    bool print = false;
    for (int k = 0; k < prec; ++k) {
      int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) s = "." + digits + s;
    return v;
  };
  std::string s;
  if (u < 1'000'000'000ULL) {
    int prec;
    if (u < 1000) {
      s = "ns";
      prec = 0;
    } else if (u < 1'000'000) {
      s = "\xC2\xB5s";
      prec = 3;
    } else {
      s = "ms";
      prec = 6;
    }
    uint64_t whole = frac(u, prec, s);
    s = std::to_string(whole) + s;
  } else {
    s = "s";
    uint64_t secs = frac(u, 9, s);
    s = std::to_string(secs % 60) + s;
    uint64_t mins = secs / 60;
    if (mins > 0) {
      s = std::to_string(mins % 60) + "m" + s;
      uint64_t hours = mins / 60;
      if (hours > 0) s = std::to_string(hours) + "h" + s;
    }
  }
  return neg ? "-" + s : s;
}

namespace {

// ShortestText lays out the shortest round-trip digits of v, in exponent form
// for very small or large magnitudes unless `positional` asks for plain digits.
template <typename T>
std::string ShortestText(T v, bool positional) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool neg = sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view es = sci.substr(epos + 1);
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  std::string out = neg ? "-" : "";
  if (!positional && (exp < -4 || exp >= 6)) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += exp < 0 ? "e-" : "e+";
    int ae = exp < 0 ? -exp : exp;
    if (ae < 10) out += '0';
    out += std::to_string(ae);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  size_t int_len = static_cast<size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
  } else {
    out += digits.substr(0, int_len);
    out += '.';
    out += digits.substr(int_len);
  }
  return out;
}

}  // namespace

std::string FloatText(double v) { return ShortestText(v, false); }
std::string FloatText(float v) { return ShortestText(v, false); }
std::string PositionalFloatText(double v) { return ShortestText(v, true); }

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    uint32_t r = 0;
    size_t n = DecodeUtf8(s, i, r);
    if (n == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2, false);
      ++i;
      continue;
    }
    i += n;
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (IsPrintable(r)) {
      AppendUtf8(out, r);
    } else if (r < 0x80) {
      out += "\\x";
      AppendHex(out, r, 2, false);
    } else if (r < 0x10000) {
      out += "\\u";
      AppendHex(out, r, 4, false);
    } else {
      out += "\\U";
      AppendHex(out, r, 8, false);
    }
  }
  out += '"';
  return out;
}

std::string TimeText(WallTime t) {
  int64_t ns = t.time_since_epoch().count();
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = buf;
  if (frac) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  std::strftime(buf, sizeof buf, " %z %Z", &tm);
  out += buf;
  return out;
}

}  // namespace qb::runtime
