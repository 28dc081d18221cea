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
// next URL. Texts without such a password come back unchanged.
std::string RedactURLPasswords(std::string_view text);

// ScrubUTF8 returns `bytes` with every ill-formed UTF-8 sequence replaced by
// U+FFFD (EF BF BD), one per maximal ill-formed subpart.
std::string ScrubUTF8(std::string_view bytes);

}  // namespace qb::config
