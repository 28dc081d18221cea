#pragma once
// URL passwords that are awkward to mask: bytes that end a URL's authority
// or its user info where they are not percent-encoded, and encoded ones.

#include <string>
#include <string_view>

namespace qb::test {

// kAwkwardPasswords: the bytes on either side of each awkward byte are
// markers ("Q7", "SECRET"; "QZ" after the '%' of a bad escape, which a parse
// error might quote), so a text that shows a piece of a password shows a
// marker (ShowsPassword). A "://" in a password looks like the start of
// another URL; the password that is only "://" shows as ":://", after the
// user name's ':'.
inline constexpr std::string_view kAwkwardPasswords[] = {
    "Q7#SECRET",   "Q7/SECRET",   "Q7?SECRET",   "Q7 SECRET",     "Q7@SECRET",   "Q7\"SECRET",
    "Q7:SECRET",   "77#SECRET",   "Q7%23SECRET", "Q7%2FSECRET",   "Q7%3FSECRET", "Q7%20SECRET",
    "Q7%40SECRET", "Q7%QZSECRET", "Q7://SECRET", "Q7x://@SECRET", "://",
};

// ShowsPassword: `text` holds a marker of the passwords above.
inline bool ShowsPassword(std::string_view text) {
  for (std::string_view marker : {"Q7", "QZ", "SECRET", ":://"}) {
    if (text.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

// ProxyURL is an HTTP proxy URL on a closed loopback port with `password`
// written into it as it stands.
inline std::string ProxyURL(std::string_view password) {
  return "http://user:" + std::string(password) + "@127.0.0.1:1";
}

// SchemelessProxy is ProxyURL without its scheme, a shape many tools take
// for "http://" and the agent reads so from the environment.
inline std::string SchemelessProxy(std::string_view password) {
  return "user:" + std::string(password) + "@127.0.0.1:1";
}

// kAtAfterTheAuthority: addresses on a closed loopback port with an '@'
// after the authority (a path, a query, a fragment): no user info, as the
// standard reads them, so they are addresses to connect to. A line masks
// what lies before such an '@' as if it were a password, the safe side.
inline constexpr std::string_view kAtAfterTheAuthority[] = {
    "http://127.0.0.1:1/@tenant/api",  "https://127.0.0.1:1/a@b",  "https://127.0.0.1:1/v1?email=ops@example.com",
    "http://u:pw@127.0.0.1:1/@tenant", "http://127.0.0.1:1/x#a@b",
};

}  // namespace qb::test
