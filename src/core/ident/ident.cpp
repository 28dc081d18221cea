#include "core/ident/ident.h"

#include "core/ident/md5.h"

namespace qb::core::ident {

uint64_t IDFromBytes(std::span<const uint8_t> bytes) { return BigEndian64(MD5Sum(bytes.data(), bytes.size())); }

uint64_t IDFromString(std::string_view text) { return BigEndian64(MD5Sum(text.data(), text.size())); }

}  // namespace qb::core::ident
