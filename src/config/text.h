#pragma once
// Text helpers for option values that leave the process: secrets in URLs and
// bytes that are not UTF-8.

#include <string>
#include <string_view>

namespace qb::config {

// kPasswordMask replaces the password of a URL's user info.
inline constexpr std::string_view kPasswordMask = "xxxxx";

// RedactURLPasswords returns `text` with the password of every URL user info
// in it ("scheme://user:password@host") replaced by kPasswordMask; the user
// stays. A URL need not parse: its password ends at the last '@' before the
// end of the URL (the next URL, the end of the text, or the closing '"' of a
// quoted URL), and a "scheme://" in a password, before any '@', begins no
// next URL. So a text that reads both as URLs without a password and as one
// URL whose password holds a raw '/' or a space is masked the second, safe
// way: "http://h:80/x http://u@y/z" comes back as "http://h:xxxxx@y/z", and
// "http://h:80/@tenant" as "http://h:xxxxx@tenant". Only a text in which no
// URL has a ':' after its user name and an '@' after that comes back
// unchanged.
std::string RedactURLPasswords(std::string_view text);

// HasURLScheme tells whether `value` begins with "scheme://" (a letter,
// then letters, digits, '+', '-' or '.'); a URL option's value without one
// is read as an HTTP proxy's, with an implied "http://".
bool HasURLScheme(std::string_view value);

// RedactURLOption masks the value of a URL option (an address to connect
// to, a proxy, an aggregator) as it is read: one that does not begin with
// "scheme://" is read with an implied "http://" (one that begins with "//"
// with an implied "http:"), as a proxy from the environment is, so
// "user:pw@proxy:3128" shows as "user:xxxxx@proxy:3128".
// It masks at least what RedactURLPasswords masks, whether or not the value
// parses.
std::string RedactURLOption(std::string_view value);

// ScrubUTF8 returns `bytes` with every ill-formed UTF-8 sequence replaced by
// U+FFFD (EF BF BD), one per maximal ill-formed subpart.
std::string ScrubUTF8(std::string_view bytes);

}  // namespace qb::config
