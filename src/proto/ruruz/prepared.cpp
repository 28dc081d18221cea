// PREPARE and EXECUTE requests and the statement cache.

#include "proto/ruruz/prepared.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "core/ident/ident.h"
#include "log/log.h"
#include "proto/ruruz/handler.h"
#include "proto/ruruz/messages.h"
#include "proto/ruruz/notation.h"
#include "proto/ruruz/wire.h"

namespace qb::proto::ruruz {
namespace {

// An entry remembers when it was last stored or looked up, so that the
// statements a client keeps using outlive a flood of fresh ids.
struct CachedStmt {
  PrepStmtPtr stmt;
  size_t bytes = 0;
  mutable std::atomic<uint64_t> used{0};
};

// Ids are looked up as the views into the request bodies that they are.
struct IdHash {
  using is_transparent = void;
  size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
};

struct StatementCache {
  std::shared_mutex prepStmtsLock;
  std::unordered_map<std::string, CachedStmt, IdHash, std::equal_to<>> prepStmts;
  size_t bytes = 0;
  std::atomic<uint64_t> clock{0};
};

size_t EntryBytes(std::string_view id, const prepStmt& s) {
  constexpr size_t kOverhead = 128;
  return kOverhead + id.size() + s.verb.size() + s.db.size() + s.text.size() + s.fields.size() * sizeof(fieldType) +
         s.partsLen.size() * sizeof(int);
}

// Evict forgets the least recently used eighth of what the bounds allow, so
// that a flood of new ids costs one sort per many stores. Called under the
// write lock when a bound is passed.
void Evict(StatementCache& cache) {
  std::vector<std::pair<uint64_t, const std::string*>> byUse;
  byUse.reserve(cache.prepStmts.size());
  for (const auto& [id, e] : cache.prepStmts) byUse.emplace_back(e.used.load(std::memory_order_relaxed), &id);
  std::sort(byUse.begin(), byUse.end());
  const size_t keepCount = kMaxPrepStmts - kMaxPrepStmts / 8;
  const size_t keepBytes = kMaxPrepStmtBytes - kMaxPrepStmtBytes / 8;
  size_t evicted = 0;
  for (const auto& [used, id] : byUse) {
    if (cache.prepStmts.size() <= keepCount && cache.bytes <= keepBytes) break;
    auto it = cache.prepStmts.find(*id);
    cache.bytes -= it->second.bytes;
    cache.prepStmts.erase(it);
    ++evicted;
  }
  log::Debugf("!!!! statement cache full: forgot %d statements, %d left", evicted, cache.prepStmts.size());
}

StatementCache& Cache() {
  static StatementCache cache;
  return cache;
}

// dtPrepare is a digested PREPARE waiting for its Prepared result.
class dtPrepare final : public pendingState {
 public:
  dtPrepare(StatementDigest d, WallTime reqTs) : d_(std::move(d)), reqTs_(reqTs) {}

  procResponseAction processResponse(const Reply& reply, CassaConnectionState& conn) override {
    if (const auto* r = std::get_if<dtResult>(&reply)) {
      if (r->kind != resultType::kPrepared) {
        log::Debugf("!!!! dtPrepare processResponse kind=%v", static_cast<int>(r->kind));
        return procResponseAction::kSendEvents;
      }
      rspTs_ = r->ts;
      auto stmt = std::make_shared<prepStmt>();
      stmt->queryID = d_.queryID;
      stmt->verb = d_.verb;
      stmt->validText = d_.validText;
      stmt->db = !r->db.empty() ? r->db : conn.db;
      if (d_.validText) {
        stmt->text = d_.text;
        // A masked text keeps its markers: values are never put back into it.
        if (!r->fields.empty() && !d_.masked) {
          std::vector<int> parts;
          size_t start = 0;
          for (size_t q = stmt->text.find('?'); q != std::string::npos; q = stmt->text.find('?', start)) {
            parts.push_back(static_cast<int>(q - start));
            start = q + 1;
          }
          parts.push_back(static_cast<int>(stmt->text.size() - start));
          if (parts.size() == r->fields.size() || parts.size() == r->fields.size() + 1) {
            stmt->partsLen = std::move(parts);
            stmt->fields = r->fields;
          }
        }
      }
      storePrepStmt(r->prepareID, std::move(stmt));
    } else if (const auto* e = std::get_if<dtError>(&reply)) {
      rspTs_ = e->ts;
      errcode_ = ErrorCodeText(e->code);
      log::Debugln("!!!! dtPrepare processResponse dtError", e->code);
    } else {
      const ShownReply shown{reply};
      log::Debugf("!!!! dtPrepare processResponse unexpected type %T: %#v", shown, shown);
    }
    return procResponseAction::kSendEvents;
  }

  void getQueryEvents(const CassaConnectionState& conn, EventList& out) override {
    if (reqTs_ == WallTime{} || d_.queryID == 0) return;
    PooledEvent e;
    QueryEvent::Fields& f = e.fields();
    EventFields(f, conn, conn.db, "prepare", reqTs_, rspTs_);
    StatementFields(f, d_);
    f.errcode = errcode_;
    out.push_back(std::move(e).Finish());
  }

 private:
  StatementDigest d_;
  WallTime reqTs_;
  WallTime rspTs_{};
  std::string errcode_;
};

// dtExecute is an EXECUTE waiting for its response. Its values are views
// into its own copy of the request body.
class dtExecute final : public pendingState {
 public:
  dtExecute(Body body, WallTime reqTs) : body_(std::move(body)), reqTs_(reqTs) {}

  const Body& body() const { return body_; }
  // `id` views the state's own body, which never moves.
  void setPrepareID(std::string_view id) { prepareID_ = id; }
  std::string_view prepareID() const { return prepareID_; }
  std::vector<std::optional<std::string_view>>& values() { return values_; }

  procResponseAction processResponse(const Reply& reply, CassaConnectionState& conn) override {
    if (const dtResult* r = rsp_.Take(reply, "dtExecute")) {
      if (r->kind == resultType::kSetKeyspace) conn.db = r->db;
    }
    return procResponseAction::kSendEvents;
  }

  void getQueryEvents(const CassaConnectionState& conn, EventList& out) override {
    PrepStmtPtr stmt = lookupPrepStmt(prepareID_);
    if (reqTs_ == WallTime{}) return;
    PooledEvent e;
    QueryEvent::Fields& f = e.fields();
    EventFields(f, conn, stmt ? stmt->db : conn.db, "execute", reqTs_, rsp_.ts);
    f.rowCount = rsp_.rowCount;
    f.warnings = rsp_.warnings;
    f.errcode = rsp_.errcode;
    if (stmt) {
      f.query = stmt->queryID;
      f.verb = stmt->verb;
      if (stmt->validText) {
        // Samples carry at most the limit; the whole length is still counted.
        const int64_t limit = Settings().sampleTextLimit;
        const size_t kept = limit >= 0 ? static_cast<size_t>(limit) : SIZE_MAX;
        uint64_t whole = 0;
        if (!stmt->fields.empty() && stmt->fields.size() == values_.size()) {
          whole = rebuildText(f.text, *stmt, values_, kept);
        } else {
          f.text.assign(stmt->text, 0, std::min(kept, stmt->text.size()));
          whole = stmt->text.size();
        }
        if (whole > f.text.size()) f.textLength = whole;
      }
    } else {
      f.query = core::ident::UnknownPreparedStatementID;
      f.digest = std::string(core::ident::UnknownPreparedStatementText);
      f.verb = "unknown";
    }
    out.push_back(std::move(e).Finish());
  }

 private:
  Body body_;
  std::string_view prepareID_;
  WallTime reqTs_;
  replyOutcome rsp_;
  std::vector<std::optional<std::string_view>> values_;
};

// readQueryParameters reads the bound values of an EXECUTE (protocol
// versions 2 to 4); a cut value discards them all.
void readQueryParameters(dtExecute& st, std::string_view bytes, uint16_t stream) {
  Cursor c(bytes);
  auto consistency = c.Short();
  if (!consistency || *consistency > kMaxConsistency) {
    log::Debugf("!!!! readQueryParameters stream=%d ERR:%v", stream,
                consistency ? ErrInvalidPayload() : consistency.error());
    return;
  }
  auto flags = c.Byte();
  if (!flags) {
    log::Debugf("!!!! readQueryParameters stream=%d flags ERR:%v", stream, flags.error());
    return;
  }
  if (!(*flags & kQueryFlagValues)) return;
  auto n = c.Short();
  if (!n) {
    log::Debugf("!!!! readQueryParameters stream=%d %d nvars ERR:%v", stream, *flags, n.error());
    return;
  }
  auto& values = st.values();
  values.reserve(std::min<size_t>(*n, c.Remaining() / 4));
  for (uint16_t i = 0; i < *n; ++i) {
    Status ok;
    if (*flags & kQueryFlagValueNames) {
      auto name = c.String();
      if (!name) ok = name.error();
    }
    if (ok) {
      auto len = c.Int();
      if (!len) {
        ok = len.error();
      } else if (*len < 0) {
        values.emplace_back(std::nullopt);
      } else if (auto v = c.Take(static_cast<size_t>(*len)); v) {
        values.emplace_back(*v);
      } else {
        ok = v.error();
      }
    }
    if (!ok) {
      log::Debugf("!!!! readQueryParameters stream=%d %d val %d/%d ERR:%v", stream, *flags, i, *n, ok.error());
      values.clear();
      return;
    }
  }
}

}  // namespace

PrepStmtPtr lookupPrepStmt(std::string_view id) {
  StatementCache& cache = Cache();
  std::shared_lock<std::shared_mutex> lock(cache.prepStmtsLock);
  auto it = cache.prepStmts.find(id);
  if (it == cache.prepStmts.end()) return nullptr;
  it->second.used.store(cache.clock.fetch_add(1, std::memory_order_relaxed), std::memory_order_relaxed);
  return it->second.stmt;
}

void storePrepStmt(std::string_view id, PrepStmtPtr stmt) {
  if (id.empty() || !stmt) return;
  StatementCache& cache = Cache();
  std::string key(id);
  const size_t bytes = EntryBytes(id, *stmt);
  std::unique_lock<std::shared_mutex> lock(cache.prepStmtsLock);
  CachedStmt& e = cache.prepStmts[std::move(key)];
  cache.bytes = cache.bytes - e.bytes + bytes;
  e.stmt = std::move(stmt);
  e.bytes = bytes;
  e.used.store(cache.clock.fetch_add(1, std::memory_order_relaxed), std::memory_order_relaxed);
  if (cache.prepStmts.size() > kMaxPrepStmts || cache.bytes > kMaxPrepStmtBytes) Evict(cache);
}

void clearPrepStmts() {
  StatementCache& cache = Cache();
  std::unique_lock<std::shared_mutex> lock(cache.prepStmtsLock);
  cache.prepStmts.clear();
  cache.bytes = 0;
}

uint64_t rebuildText(std::string& out, const prepStmt& stmt, const std::vector<std::optional<std::string_view>>& values,
                     size_t limit) {
  const size_t start = out.size();
  // Room for the text and short values, so that most rebuilds allocate once.
  out.reserve(start + std::min(limit, stmt.text.size() + 16 * values.size()));
  // Pieces and values are appended whole until the text reaches the limit,
  // and cut there once at the end; past the limit they are only counted, so
  // that the text held stays within a piece and a value of the limit.
  uint64_t beyond = 0;
  std::string past;  // a value rendered past the limit, for its length
  const char* piece = stmt.text.data();
  for (size_t i = 0; i < stmt.partsLen.size(); ++i) {
    const size_t len = static_cast<size_t>(stmt.partsLen[i]);
    const bool full = out.size() - start >= limit;
    if (full) {
      beyond += len;
    } else {
      out.append(piece, len);
    }
    if (i == values.size()) break;
    if (full) {
      past.clear();
      appendValue(past, stmt.fields[i], values[i]);
      beyond += past.size();
    } else {
      appendValue(out, stmt.fields[i], values[i]);
    }
    piece += len + 1;
  }
  if (out.size() - start > limit) {
    beyond += out.size() - start - limit;
    out.resize(start + limit);
  }
  return out.size() - start + beyond;
}

ReqOutcome procPrepare(cassaFrame& frame) {
  Cursor c(frame.body);
  auto text = c.LongString();
  if (!text || !c.Empty()) return {};
  auto d = DigestStatement(frame.body.TakeText(*text), TextKept::kWhole);
  if (!d) return {};
  return {true, std::make_unique<dtPrepare>(std::move(*d), frame.ts)};
}

ReqOutcome procExecute(cassaFrame& frame) {
  auto st = std::make_unique<dtExecute>(std::move(frame.body), frame.ts);
  Cursor c(st->body());
  auto id = c.ShortBytes();
  if (!id) {
    log::Debugf("!!!! procExecute stream=%d ERR:%v", frame.stream, id.error());
    return {};
  }
  st->setPrepareID(*id);
  PrepStmtPtr stmt = lookupPrepStmt(*id);
  if (!stmt) {
    log::Debugf("!!!! procExecute stream=%d prep stmt not found", frame.stream);
  } else if (!stmt->validText) {
    log::Debugf("!!!! procExecute stream=%d text not avail", frame.stream);
  } else {
    readQueryParameters(*st, c.Rest(), frame.stream);
  }
  return {true, std::move(st)};
}

}  // namespace qb::proto::ruruz
