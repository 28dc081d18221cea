#pragma once
// What the agent shares with its peer agents on the host: the records a peer
// sends, and the fixed query ids of texts that have no digest of their own.

#include <cstdint>
#include <string>

#include "core/ident/ident.h"

namespace qb::common {

// The query ids of "unknown prepared statement", "login", "malformed query"
// and the empty text.
using core::ident::EmptyQueryID;
using core::ident::LoginQueryID;
using core::ident::MalformedQueryID;
using core::ident::UnknownPreparedStatementID;

// MetricAgentDataType is the kind of a MetricAgentData; 0 is not forwarded.
using MetricAgentDataType = uint8_t;

// MetricAgentData is one record the local metrics agent sends over its pipe.
struct MetricAgentData {
  MetricAgentDataType Type = 0;
  std::string Name;
  std::string Value;

  // The connection details a record may carry; this agent reads none, so
  // there is no host to decode and nothing is important.
  std::string DecodeConninfoHost() const { return ""; }
  bool IsConninfoImportant() const { return false; }
};

}  // namespace qb::common
