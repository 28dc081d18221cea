// QUERY requests and the fields every event takes from its exchange.

#include "log/log.h"
#include "proto/ruruz/handler.h"
#include "proto/ruruz/messages.h"
#include "proto/ruruz/notation.h"
#include "proto/ruruz/wire.h"

namespace qb::proto::ruruz {
namespace {

// dtQuery is a QUERY waiting for its RESULT or ERROR.
class dtQuery final : public pendingState {
 public:
  dtQuery(std::string text, WallTime reqTs) : text_(std::move(text)), reqTs_(reqTs) {}

  procResponseAction processResponse(const Reply& reply, CassaConnectionState& conn) override {
    if (const dtResult* r = rsp_.Take(reply, "dtQuery")) {
      if (r->kind == resultType::kRows) db_ = r->db;
      if (r->kind == resultType::kSetKeyspace) conn.db = r->db;
    }
    return procResponseAction::kSendEvents;
  }

  void getQueryEvents(const CassaConnectionState& conn, EventList& out) override {
    if (reqTs_ == WallTime{}) return;
    auto d = DigestStatement(std::move(text_));
    if (!d) return;
    PooledEvent e;
    QueryEvent::Fields& f = e.fields();
    EventFields(f, conn, db_.empty() ? conn.db : db_, "query", reqTs_, rsp_.ts);
    StatementFields(f, std::move(*d));
    f.rowCount = rsp_.rowCount;
    f.warnings = rsp_.warnings;
    f.errcode = rsp_.errcode;
    out.push_back(std::move(e).Finish());
  }

 private:
  std::string text_;
  WallTime reqTs_;
  replyOutcome rsp_;
  std::string db_;
};

}  // namespace

void EventFields(QueryEvent::Fields& f, const CassaConnectionState& conn, const std::string& db,
                 std::string_view action, WallTime req, WallTime rsp) {
  f.origin = conn.origin;
  f.ipv6 = conn.ipv6;
  f.user = conn.user;
  f.db = db;
  f.action = action;
  f.timestamp = req;
  f.duration = calcDuration(req, rsp);
}

void StatementFields(QueryEvent::Fields& f, StatementDigest d) {
  f.query = d.queryID;
  f.verb = std::move(d.verb);
  f.digest = std::move(d.digest);
  f.tags = std::move(d.tags);
  f.truncated = d.truncated;
  f.text = std::move(d.text);
  f.textLength = d.textLength;
  f.textEmptyReason = std::move(d.textEmptyReason);
}

ReqOutcome procQuery(cassaFrame& frame) {
  Cursor c(frame.body);
  auto text = c.LongString();
  if (!text) return {};
  auto consistency = c.Short();
  if (!consistency) {
    log::Debugln("consistency error", consistency.error());
    return {};
  }
  if (*consistency > kMaxConsistency) {
    log::Debugln("consistency error", ErrInvalidPayload());
    return {};
  }
  return {true, std::make_unique<dtQuery>(frame.body.TakeText(*text), frame.ts)};
}

}  // namespace qb::proto::ruruz
