#pragma once
// Test support: one decoded connection with both directions' packet lists
// and the event queue it sends to.

#include <string>
#include <vector>

#include "proto/query/event_queue.h"
#include "proto/ruruz/handler.h"
#include "proto/ruruz/testing.h"

namespace qb::proto::ruruz::testing {

class Conn {
 public:
  Conn() : handler(&events) {}

  tcp::sniffer::DecoderResponse Req(std::string_view bytes, runtime::WallTime ts = At()) {
    req.Add(bytes, ts);
    auto r = req.Reader();
    return handler.OnRequest(ts, &r);
  }
  tcp::sniffer::DecoderResponse Rsp(std::string_view bytes, runtime::WallTime ts = At()) {
    rsp.Add(bytes, ts);
    auto r = rsp.Reader();
    return handler.OnResponse(ts, &r);
  }
  size_t Pending() const { return handler.pendingEvents ? handler.pendingEvents->size() : 0; }

  // Taken removes and returns every queued event.
  std::vector<query::QueryEventPtr> Taken() {
    std::vector<query::QueryEventPtr> out;
    for (auto r = events.TryRecv(); r.ok(); r = events.TryRecv()) out.push_back(std::move(*r.value));
    return out;
  }

  query::EventQueue events{query::kQueryEventsCapacity};
  CassaConnectionState handler;
  Stream req;
  Stream rsp{"10.0.0.1:9042"};
};

// Settings restores the decoder settings when a test ends.
class ScopedSettings {
 public:
  explicit ScopedSettings(const DecoderSettings& s) : saved_(Settings()) { SetDecoderSettings(s); }
  ~ScopedSettings() { SetDecoderSettings(saved_); }

 private:
  DecoderSettings saved_;
};

}  // namespace qb::proto::ruruz::testing
