#pragma once
// The root certificates that override-os-certs trusts in place of the host's
// store. They are compiled into the program, so that they neither follow
// what the host's administrator added to or removed from its store nor
// depend on the host having one.

#include <string>
#include <string_view>

namespace qb::xnet {

// EmbeddedRootBundle is the built-in root bundle: the public root
// certificates of Debian's ca-certificates package at build time, as PEM
// blocks each followed by one newline.
std::string_view EmbeddedRootBundle();

// LoadCaRootCerts gives the certificates of `pem` that parse, as PEM blocks
// in their order; text outside the blocks and blocks that do not parse are
// left out. The fault "invalid PEM" when not a single certificate parses.
std::string LoadCaRootCerts(std::string_view pem);

}  // namespace qb::xnet
