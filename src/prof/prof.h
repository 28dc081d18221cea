#pragma once
// Run-time profiles of the agent itself, taken at a fixed interval and
// uploaded to the web API.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api-client/client.h"
#include "runtime/clock.h"
#include "runtime/result.h"
#include "runtime/signal.h"

namespace qb::prof {

// Sender uploads one profile of a kind.
using Sender = std::function<api_client::Reply(std::string_view kind, std::string_view data)>;

// Profile reads `option` ("<kind>/<interval>", e.g. "cpu/30s") and then, for
// ever, profiles the process for an interval and uploads the profile. It
// returns only with an error: a bad option, an unsupported kind, or a
// profiler that does not start. A failed upload is logged and the next
// interval goes on.
runtime::Status Profile(const std::shared_ptr<api_client::Client>& client, uint64_t host, const std::string& name,
                        const std::string& option);

// ProfileWith is Profile with its upload, clock and an end signal given:
// closing `cut` ends it (with the error "prof: stopped").
runtime::Status ProfileWith(const std::string& option, const Sender& send, runtime::Clock& clock,
                            runtime::Signal* cut = nullptr);

}  // namespace qb::prof
