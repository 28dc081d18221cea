#include "xnet/url.h"

#include <algorithm>
#include <cstring>

#include "config/text.h"
#include "runtime/format.h"
#include "runtime/text.h"
#include "xnet/addr.h"

namespace qb::xnet {

using runtime::Error;
using runtime::Result;

namespace {

using runtime::IsAlpha;
using runtime::IsDigit;

int Unhex(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ValidOptionalPort: "" or ":" followed by digits only.
bool ValidOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

enum class Mode { kUser, kHost, kPath };

// Echo tells whether an error may quote the bytes it refuses: not when they
// may be part of a password.
enum class Echo { kShow, kWithhold };

// Refused is " " and the quoted bytes, or nothing when they are withheld.
std::string Refused(std::string_view bytes, Echo echo) {
  return echo == Echo::kShow ? " " + runtime::Quote(std::string(bytes)) : std::string();
}

bool HostByteOK(char c) {
  if (IsAlpha(c) || IsDigit(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  return std::strchr("-._~!$&'()*+,;=:[]<>\"", c) != nullptr;
}

// Unescape decodes %XX escapes; a bad escape or a byte a host may not hold
// is an error.
Result<std::string> Unescape(std::string_view s, Mode mode, Echo echo) {
  // The user info's bytes are a password's or next to one.
  if (mode == Mode::kUser) echo = Echo::kWithhold;
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() + 0 || Unhex(s[i + 1]) < 0 || Unhex(s[i + 2]) < 0) {
        return Error("invalid URL escape" + Refused(s.substr(i, std::min<size_t>(3, s.size() - i)), echo));
      }
      const int v = Unhex(s[i + 1]) * 16 + Unhex(s[i + 2]);
      if (mode == Mode::kHost && v < 0x80 && s.substr(i, 3) != "%25") {
        return Error("invalid URL escape" + Refused(s.substr(i, 3), echo));
      }
      out.push_back(static_cast<char>(v));
      i += 2;
      continue;
    }
    if (mode == Mode::kHost && !HostByteOK(c)) {
      return Error("invalid character" + Refused(std::string_view(&c, 1), echo) + " in host name");
    }
    out.push_back(c);
  }
  return out;
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlpha(c) || IsDigit(c)) continue;
    if (std::strchr("-._:~!$&'()*+,;=%@", c) == nullptr) return false;
  }
  return true;
}

Result<std::string> ParseHost(std::string_view host, Echo echo) {
  if (!host.empty() && host[0] == '[') {
    const size_t end = host.rfind(']');
    if (end == std::string_view::npos) return Error("missing ']' in host");
    const std::string_view colon_port = host.substr(end + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Error("invalid port" + Refused(colon_port, echo) + " after host");
    }
  } else if (const size_t i = host.rfind(':'); i != std::string_view::npos) {
    const std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) {
      return Error("invalid port" + Refused(colon_port, echo) + " after host");
    }
  }
  return Unescape(host, Mode::kHost, echo);
}

// SplitHost splits host from an optional port the way Hostname and Port read it.
std::pair<std::string, std::string> SplitHost(const std::string& hostport) {
  std::string host = hostport, port;
  const size_t colon = hostport.rfind(':');
  if (colon != std::string::npos && ValidOptionalPort(std::string_view(hostport).substr(colon))) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port};
}

Result<URL> Parse(std::string_view raw, Echo echo) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Error("net/url: invalid control character in URL");
  }
  URL u;
  std::string_view rest = raw;
  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      u.scheme = std::string(raw.substr(0, i));
      for (auto& ch : u.scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) return Error("first path segment in URL cannot contain colon");
  }
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    const size_t at = authority.rfind('@');
    auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1), echo);
    if (!host) return host.error();
    u.host = std::move(*host);
    if (at != std::string_view::npos) {
      const std::string_view info = authority.substr(0, at);
      if (!ValidUserinfo(info)) return Error("net/url: invalid userinfo");
      UserInfo ui;
      const size_t colon = info.find(':');
      auto name = Unescape(info.substr(0, colon), Mode::kUser, echo);
      if (!name) return name.error();
      ui.username = std::move(*name);
      if (colon != std::string_view::npos) {
        auto pass = Unescape(info.substr(colon + 1), Mode::kUser, echo);
        if (!pass) return pass.error();
        ui.password = std::move(*pass);
      }
      u.user = std::move(ui);
    }
  }
  auto path = Unescape(rest, Mode::kPath, echo);
  if (!path) return path.error();
  u.path = std::move(*path);
  return u;
}

// EchoFor withholds the refused bytes when the masking reads a password that
// runs past the first '/', '?' or '#' after "//": the parse ends the
// authority there, so what it takes for a host, a port or a path is that
// password's.
Echo EchoFor(std::string_view text) {
  const size_t slashes = text.find("//");
  if (slashes == std::string_view::npos) return Echo::kShow;
  const size_t end = text.find_first_of("/?#", slashes + 2);
  const size_t at = text.rfind('@');
  if (end == std::string_view::npos || at == std::string_view::npos || at < end) return Echo::kShow;
  return config::RedactURLPasswords(text) == text ? Echo::kShow : Echo::kWithhold;
}

// IsHostNameByte: a byte of a name a resolver looks up (bytes above 0x7F are
// a name's UTF-8).
bool IsHostNameByte(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// AllNameBytes: `s` is not empty and holds only host name bytes.
bool AllNameBytes(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsHostNameByte); }

// NamesAPlace: the URL's host is a host name, an IPv4 address, or an IPv6
// address in brackets (with a zone after its '%'); the parse has checked
// that a port is digits.
bool NamesAPlace(const URL& u) {
  const std::string name = u.Hostname();
  if (u.host[0] != '[') return AllNameBytes(name);
  const size_t zone = name.find('%');
  return ParseIPLiteral(std::string_view(name).substr(0, zone)).size() == 16 &&
         (zone == std::string::npos || AllNameBytes(std::string_view(name).substr(zone + 1)));
}

}  // namespace

std::string URL::Hostname() const { return SplitHost(host).first; }
std::string URL::Port() const { return SplitHost(host).second; }

std::string URL::String() const {
  std::string s;
  if (!scheme.empty()) s += scheme + ":";
  if (!opaque.empty()) {
    s += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      s += "//";
      if (user) {
        s += user->username;
        if (user->password) s += ":" + std::string(config::kPasswordMask);
        s += "@";
      }
      s += host;
    }
    s += path;
  }
  if (!raw_query.empty()) s += "?" + raw_query;
  return s;
}

std::string DefaultPort(const std::string& scheme) {
  if (scheme == "https") return "443";
  if (scheme == "socks5" || scheme == "socks5h") return "1080";
  return "80";
}

Result<URL> ParseURL(std::string_view text) {
  const std::string_view no_fragment = text.substr(0, text.find('#'));
  auto u = Parse(no_fragment, EchoFor(text));
  if (!u) return Error(runtime::Format("parse %q: %s", config::RedactURLOption(text), u.error().message()));
  return u;
}

Result<URL> ParseDialURL(std::string_view text) {
  auto u = ParseURL(text);
  if (!u || u->host.empty() || NamesAPlace(*u)) return u;
  const std::string masked = config::RedactURLOption(text);
  return Error(runtime::Format("parse %q: host is no host name or IP address%s", masked,
                               masked == text ? "" : "; percent-encode the password"));
}

}  // namespace qb::xnet
