#pragma once
// URL: the parts of an absolute URL that proxy settings and requests need.

#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace qb::xnet {

// UserInfo is a URL's user name and optional password, percent-decoded.
struct UserInfo {
  std::string username;
  std::optional<std::string> password;
};

// URL is "scheme:opaque" or "scheme://[userinfo@]host[:port]/path?query".
// The scheme is lower-cased; `host` keeps the port ("proxy:3128",
// "[fd00::1]:1080") as written.
struct URL {
  std::string scheme;
  std::string opaque;
  std::optional<UserInfo> user;
  std::string host;
  std::string path;
  std::string raw_query;

  // Hostname is host without port and brackets; Port is the port text or "".
  std::string Hostname() const;
  std::string Port() const;
  // String prints the URL again; a password shows as "xxxxx".
  std::string String() const;
};

// ParseURL reads an absolute or relative URL; its authority ends at the
// first '/', '?' or '#' after "//", as RFC 3986 has it. Errors read
// `parse "<text>": <why>`, the text masked as config::RedactURLOption masks
// it; <why> quotes no byte of the user info, nor any byte when the masking
// reads a password that runs past the authority (a raw '/', '?' or '#').
runtime::Result<URL> ParseURL(std::string_view text);

// ParseDialURL is ParseURL for a URL that the agent connects to (an API
// address, a proxy): it also refuses a host that is no host name or IP
// address, such as the "user:Q7:" that a password holding "://" leaves
// where the authority ends. So the connection and its error texts never
// carry such bytes. An '@' after the authority (a path "/@tenant", a query
// "?email=a@b") is no part of the user info; lines that show the URL still
// mask it as if it were. The error reads `parse "<text>": ...`, masked.
runtime::Result<URL> ParseDialURL(std::string_view text);

// DefaultPort is the port a scheme implies: 443 for https, 1080 for socks5
// and socks5h, 80 for any other.
std::string DefaultPort(const std::string& scheme);

}  // namespace qb::xnet
