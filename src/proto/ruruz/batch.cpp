// BATCH requests: one "execute" event per known prepared id, then one
// "query" event per statement text.

#include "log/log.h"
#include "proto/ruruz/handler.h"
#include "proto/ruruz/messages.h"
#include "proto/ruruz/notation.h"
#include "proto/ruruz/prepared.h"
#include "proto/ruruz/wire.h"
#include "runtime/format.h"

namespace qb::proto::ruruz {
namespace {

class dtBatch final : public pendingState {
 public:
  dtBatch(Body body, WallTime reqTs) : body_(std::move(body)), reqTs_(reqTs) {}

  const Body& body() const { return body_; }
  std::vector<std::string_view> queries;
  std::vector<std::string_view> prepareIDs;

  procResponseAction processResponse(const Reply& reply, CassaConnectionState&) override {
    rsp_.Take(reply, "dtBatch");
    return procResponseAction::kSendEvents;
  }

  void getQueryEvents(const CassaConnectionState& conn, EventList& events) override {
    if (reqTs_ == WallTime{}) return;
    auto shared = [&](QueryEvent::Fields& f, const std::string& db, std::string_view action) {
      // Batch events carry no row count.
      EventFields(f, conn, db, action, reqTs_, rsp_.ts);
      f.warnings = rsp_.warnings;
      f.errcode = rsp_.errcode;
    };
    for (std::string_view id : prepareIDs) {
      PrepStmtPtr stmt = lookupPrepStmt(id);
      if (!stmt) continue;
      PooledEvent e;
      QueryEvent::Fields& f = e.fields();
      shared(f, stmt->db, "execute");
      f.query = stmt->queryID;
      f.verb = stmt->verb;
      events.push_back(std::move(e).Finish());
    }
    for (std::string_view text : queries) {
      auto d = DigestStatement(std::string(text));
      if (!d) continue;
      PooledEvent e;
      QueryEvent::Fields& f = e.fields();
      shared(f, conn.db, "query");
      StatementFields(f, std::move(*d));
      events.push_back(std::move(e).Finish());
    }
  }

 private:
  Body body_;
  WallTime reqTs_;
  replyOutcome rsp_;
};

// BatchParse is one reading of a BATCH body: the statements, or the debug
// line of the field that failed.
struct BatchParse {
  bool ok = false;
  std::string failure;
  uint8_t flags = 0;
  std::vector<std::string_view> queries;
  std::vector<std::string_view> prepareIDs;
  std::string_view extra;
};

// parseBatch reads the body in the layout of protocol versions 3 and 4;
// `withNames` reads a [string] name before every value.
BatchParse parseBatch(std::string_view body, uint16_t stream, bool withNames) {
  BatchParse p;
  Cursor c(body);
  auto fail = [&](std::string line) {
    p.failure = std::move(line);
    return std::move(p);
  };
  auto type = c.Byte();
  if (!type || *type > 2) {
    return fail(runtime::Format("!!!! procBatch stream=%d batchType=%d ERR:%v", stream, type ? *type : 0,
                                runtime::ErrorText(type)));
  }
  auto n = c.Short();
  if (!n || *n == 0 || *n == 65535) {
    return fail(
        runtime::Format("!!!! procBatch stream=%d nQueries=%d ERR:%v", stream, n ? *n : 0, runtime::ErrorText(n)));
  }
  for (uint32_t q = 1; q <= *n; ++q) {
    auto kind = c.Byte();
    if (!kind || *kind > 1) {
      return fail(runtime::Format("!!!! procBatch stream=%d query %d/%d kind=%d ERR:%v", stream, q, *n,
                                  kind ? *kind : 0, runtime::ErrorText(kind)));
    }
    if (*kind == 1) {
      auto id = c.ShortBytes();
      if (!id || id->empty()) {
        return fail(runtime::Format("!!!! procBatch stream=%d query %d/%d kind=%d prep ERR:%v", stream, q, *n, *kind,
                                    runtime::ErrorText(id)));
      }
      p.prepareIDs.push_back(*id);
    } else {
      auto text = c.LongString();
      if (!text) {
        return fail(runtime::Format("!!!! procBatch stream=%d query %d/%d kind=%d query ERR:%v", stream, q, *n, *kind,
                                    text.error()));
      }
      p.queries.push_back(*text);
    }
    auto nv = c.Short();
    if (!nv || *nv == 65535) {
      return fail(runtime::Format("!!!! procBatch stream=%d query %d/%d kind=%d nValues ERR:%v", stream, q, *n, *kind,
                                  runtime::ErrorText(nv)));
    }
    for (uint32_t v = 0; v < *nv; ++v) {
      Status s;
      if (withNames) {
        auto name = c.String();
        if (!name) s = name.error();
      }
      if (s) {
        auto value = readValue(c.Rest());
        if (value) {
          (void)c.Skip(value->used);
        } else {
          s = value.error();
        }
      }
      if (!s) {
        return fail(runtime::Format("!!!! procBatch stream=%d query %d/%d kind=%d value %d/%d ERR:%v", stream, q, *n,
                                    *kind, v, *nv, s.error()));
      }
    }
  }
  auto consistency = c.Short();
  if (!consistency || *consistency > kMaxConsistency) {
    return fail(runtime::Format("!!!! procBatch stream=%d consistency ERR:%v", stream,
                                consistency ? ErrInvalidPayload() : consistency.error()));
  }
  auto flags = c.Byte();
  if (!flags) return fail(runtime::Format("!!!! procBatch stream=%d flags ERR:%v", stream, flags.error()));
  p.flags = *flags;
  if (*flags & kBatchSerial) {
    auto serial = c.Short();
    if (!serial || *serial > kMaxConsistency) {
      return fail(runtime::Format("!!!! procBatch stream=%d serialConsistency ERR:%v", stream,
                                  serial ? ErrInvalidPayload() : serial.error()));
    }
  }
  if (*flags & kBatchTimestamp) {
    if (Status s = c.Skip(8); !s) {
      return fail(runtime::Format("!!!! procBatch stream=%d timestamp ERR:%v", stream, s.error()));
    }
  }
  p.extra = c.Rest();
  p.ok = true;
  return p;
}

}  // namespace

ReqOutcome procBatch(cassaFrame& frame) {
  auto st = std::make_unique<dtBatch>(std::move(frame.body), frame.ts);
  const uint16_t stream = frame.stream;
  // The value-names flag comes after the statements it shapes: read without
  // names first, and again with names when that fails or the flags ask.
  BatchParse plain = parseBatch(st->body(), stream, false);
  BatchParse chosen;
  if (plain.ok && !(plain.flags & kBatchValueNames)) {
    chosen = std::move(plain);
  } else {
    BatchParse named = parseBatch(st->body(), stream, true);
    if (named.ok && (named.flags & kBatchValueNames)) {
      chosen = std::move(named);
    } else {
      log::Debugln(!plain.ok ? plain.failure
                             : (!named.ok ? named.failure
                                          : runtime::Format("!!!! procBatch stream=%d flags=%x value names unreadable",
                                                            stream, plain.flags)));
      return {};
    }
  }
  if (!chosen.extra.empty()) {
    log::Debugf("!!!! procBatch stream=%d nQueries=%d flags=%x extra bytes: %v", stream,
                chosen.queries.size() + chosen.prepareIDs.size(), chosen.flags, HexText(chosen.extra));
  }
  st->queries = std::move(chosen.queries);
  st->prepareIDs = std::move(chosen.prepareIDs);
  return {true, std::move(st)};
}

}  // namespace qb::proto::ruruz
