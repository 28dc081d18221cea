// RESULT and ERROR responses.

#include "log/log.h"
#include "proto/ruruz/messages.h"
#include "proto/ruruz/notation.h"
#include "proto/ruruz/wire.h"
#include "runtime/format.h"
#include "runtime/text.h"

namespace qb::proto::ruruz {
namespace {

Error UnsupportedColType(fieldType code) { return Error(runtime::Format("unsupported colType %x", code)); }

// The readers of each kind fill `r` in place, and answer false on failure
// (after its debug line): a result is moved once, into its reply.
bool procResultRows(dtResult& r, std::string_view body, uint16_t stream) {
  auto md = readMetadata(r, body, stream, false, 0);
  if (!md) return false;
  Cursor c(md->rest);
  auto rows = c.Int();
  if (!rows || *rows < 0) {
    log::Debugf("!!!!! procResultRows stream=%d ROWS rowsCount=%d ERR:%v", stream, rows ? *rows : 0,
                runtime::ErrorText(rows));
    return false;
  }
  r.rowCount = static_cast<uint64_t>(*rows);
  return true;
}

bool procResultSetKeyspace(dtResult& r, std::string_view body, uint16_t stream) {
  Cursor c(body);
  auto ks = c.String();
  if (!ks || !c.Empty()) {
    log::Debugf("!!!!! procResult stream=%d USE ERR:%v", stream, runtime::ErrorText(ks));
    return false;
  }
  log::Debugln("!!!!! USE keyspace", *ks);
  r.db = *ks;
  return true;
}

bool procResultPrepared(dtResult& r, std::string_view body, uint16_t stream, uint8_t version) {
  Cursor c(body);
  auto id = c.ShortBytes();
  if (!id || id->empty()) {
    log::Debugf("!!!!! procResultPrepared stream=%d PREPARE ERR:%v", stream, runtime::ErrorText(id));
    return false;
  }
  r.prepareID = *id;
  auto md = readMetadata(r, c.Rest(), stream, true, version);
  if (!md) return false;
  r.fields = std::move(md->types);
  return true;
}

}  // namespace

Result<TypeOption> readRowValueTypeOption(std::string_view bytes, int depth) {
  Cursor c(bytes);
  auto code = c.Short();
  if (!code) return code.error();
  if (depth > kMaxTypeDepth) return UnsupportedColType(*code);
  auto element = [&]() -> Result<size_t> {
    auto e = readRowValueTypeOption(c.Rest(), depth + 1);
    if (!e) return e.error();
    (void)c.Skip(e->size);
    return e->size;
  };
  switch (*code) {
    case 0x0000: {
      auto name = c.String();
      if (!name) return name.error();
      break;
    }
    case 0x0020:
    case 0x0022: {
      auto e = element();
      if (!e) return e.error();
      break;
    }
    case 0x0021: {
      for (int i = 0; i < 2; ++i) {
        auto e = element();
        if (!e) return e.error();
      }
      break;
    }
    case 0x0030: {
      auto ks = c.String();
      if (!ks) return ks.error();
      auto name = c.String();
      if (!name) return name.error();
      auto n = c.Short();
      if (!n) return n.error();
      for (uint16_t i = 0; i < *n; ++i) {
        auto field = c.String();
        if (!field) return field.error();
        auto e = element();
        if (!e) return e.error();
      }
      break;
    }
    case 0x0031: {
      auto n = c.Short();
      if (!n) return n.error();
      for (uint16_t i = 0; i < *n; ++i) {
        auto e = element();
        if (!e) return e.error();
      }
      break;
    }
    default:
      if ((*code >= 0x0001 && *code <= 0x0009) || (*code >= 0x000B && *code <= 0x0014)) break;
      return UnsupportedColType(*code);
  }
  return TypeOption{c.Used(), *code};
}

std::optional<Metadata> readMetadata(dtResult& r, std::string_view bytes, uint16_t stream, bool isPrepared,
                                     uint8_t version) {
  Cursor c(bytes);
  auto flagsRead = c.Int();
  if (!flagsRead || static_cast<uint32_t>(*flagsRead) > 7) {
    log::Debugf("!!!!! readMetadata stream=%d ROWS %d ERR:%v", stream, flagsRead ? *flagsRead : 0,
                runtime::ErrorText(flagsRead));
    return std::nullopt;
  }
  const uint32_t flags = static_cast<uint32_t>(*flagsRead);
  auto count = c.Int();
  if (!count || *count < 0 || (*count == 0 && !isPrepared)) {
    log::Debugf("!!!!! readMetadata stream=%d ROWS %d %d ERR:%v", stream, flags, count ? *count : 0,
                runtime::ErrorText(count));
    return std::nullopt;
  }
  const int32_t n = *count;
  if (isPrepared && version >= 4) {
    auto pk = c.Int();
    if (!pk || *pk < 0) {
      log::Debugf("!!!!! readMetadata stream=%d ROWS %d %d pkCount ERR:%v", stream, flags, n, runtime::ErrorText(pk));
      return std::nullopt;
    }
    for (int32_t i = 0; i < *pk; ++i) {
      auto ix = c.Short();
      if (!ix) {
        log::Debugf("!!!!! readMetadata stream=%d ROWS %d %d pk_index_%d/%d ERR:%v", stream, flags, n, i, *pk,
                    ix.error());
        return std::nullopt;
      }
    }
  } else if (flags & kRowsHasMorePages) {
    auto paging = c.Bytes();
    if (!paging) {
      log::Debugf("!!!!! readMetadata stream=%d ROWS %d %d hasMorePages ERR:%v", stream, flags, n, paging.error());
      return std::nullopt;
    }
  }
  const bool global = (flags & kRowsGlobalTablesSpec) != 0;
  if (global && !(flags & kRowsNoMetadata)) {
    auto ks = c.String();
    if (!ks) {
      log::Debugf("!!!!! readMetadata stream=%d ROWS %d %d globalTableSpec1 ERR:%v", stream, flags, n, ks.error());
      return std::nullopt;
    }
    r.db = *ks;
    auto table = c.String();
    if (!table) {
      log::Debugf("!!!!! readMetadata stream=%d ROWS %d %d globalTableSpec2 ERR:%v", stream, flags, n, table.error());
      return std::nullopt;
    }
  }
  Metadata md;
  if (flags & kRowsNoMetadata) {
    md.rest = c.Rest();
    return md;
  }
  // Only a prepared statement's bound variables are rendered: the columns
  // of rows are read past. Every column takes at least 4 bytes, which bounds
  // the reservation.
  if (isPrepared) md.types.reserve(std::min<size_t>(static_cast<size_t>(n), c.Remaining() / 4));
  for (int32_t i = 0; i < n; ++i) {
    if (!global) {
      auto ks = c.String();
      if (!ks) {
        log::Debugf("!!!!! readMetadata stream=%d ROWS %d %d ksname%d ERR:%v", stream, flags, n, i, ks.error());
        return std::nullopt;
      }
      auto table = c.String();
      if (!table) {
        log::Debugf("!!!!! readMetadata stream=%d ROWS %d %d tablename%d ERR:%v", stream, flags, n, i, table.error());
        return std::nullopt;
      }
    }
    auto name = c.String();
    if (!name) {
      log::Debugf("!!!!! readMetadata stream=%d ROWS %d %d name%d ERR:%v", stream, flags, n, i, name.error());
      return std::nullopt;
    }
    auto type = readRowValueTypeOption(c.Rest());
    if (!type) {
      log::Debugf("!!!!! readMetadata stream=%d ROWS %d %d type%d ERR:%v", stream, flags, n, i, type.error());
      return std::nullopt;
    }
    (void)c.Skip(type->size);
    if (isPrepared) md.types.push_back(type->code);
  }
  md.rest = c.Rest();
  return md;
}

Reply procResult(const cassaFrame& frame) {
  // The result is read into its place in the reply, which every way out
  // returns, so that it is neither moved nor copied on its way out.
  Reply reply;
  Cursor c(frame.body);
  auto kind = c.Int();
  if (!kind || *kind < 1 || *kind > 5) {
    log::Debugf("!!!!! procResult stream=%d %d ERR:%v", frame.stream, kind ? *kind : 0, runtime::ErrorText(kind));
    return reply;
  }
  dtResult& r = reply.emplace<dtResult>();
  r.ts = frame.ts;
  r.warnings = frame.warnings;
  r.kind = static_cast<resultType>(*kind);
  bool ok = true;
  switch (r.kind) {
    case resultType::kRows:
      ok = procResultRows(r, c.Rest(), frame.stream);
      break;
    case resultType::kSetKeyspace:
      ok = procResultSetKeyspace(r, c.Rest(), frame.stream);
      break;
    case resultType::kPrepared:
      ok = procResultPrepared(r, c.Rest(), frame.stream, frame.version);
      break;
    default:
      break;
  }
  if (!ok) reply = std::monostate{};
  return reply;
}

bool readOnFirstPart(const Reply& reply) {
  // Every reader of a RESULT reads forward and checks each length against
  // the bytes it has, so a reading that succeeds on the first bytes reads
  // the same of the whole body; only Set_keyspace asks that its body end
  // with the keyspace.
  const auto* r = std::get_if<dtResult>(&reply);
  return r != nullptr && r->kind != resultType::kSetKeyspace;
}

Reply procError(const cassaFrame& frame) {
  Cursor c(frame.body);
  auto code = c.Int();
  if (!code || *code < 0) {
    log::Debugf("!!!!! procError %d %d ERR:%v", frame.stream, code ? *code : 0, runtime::ErrorText(code));
    return {};
  }
  size_t left = c.Remaining();
  auto msg = c.String();
  if (!msg) {
    size_t need = 0;
    if (left >= 2) need = runtime::BigEndian(std::string_view(frame.body).substr(4, 2));
    log::Debugf("!!!!! procError %d %d %d/%d ERR:%v", frame.stream, *code, need, left, msg.error());
    return {};
  }
  return dtError{static_cast<uint64_t>(*code), frame.ts};
}

runtime::Duration calcDuration(WallTime start, WallTime end) {
  constexpr runtime::Duration kFloor = std::chrono::microseconds(1);
  constexpr runtime::Duration kCeiling = std::chrono::hours(1);
  if (start == WallTime{} || end == WallTime{}) return kFloor;
  runtime::Duration d = end - start;
  if (d < kFloor || d > kCeiling) return kFloor;
  return d;
}

std::string ErrorCodeText(uint64_t code) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char buf[16];
  size_t n = 0;
  do {
    buf[sizeof buf - ++n] = kDigits[code & 15];
    code >>= 4;
  } while (code != 0);
  std::string out(n < 4 ? 4 - n : 0, '0');
  out.append(buf + sizeof buf - n, n);
  return out;
}

const dtResult* replyOutcome::Take(const Reply& reply, std::string_view state) {
  if (const auto* r = std::get_if<dtResult>(&reply)) {
    ts = r->ts;
    rowCount = r->rowCount;
    warnings = r->warnings;
    return r;
  }
  if (const auto* e = std::get_if<dtError>(&reply)) {
    ts = e->ts;
    errcode = ErrorCodeText(e->code);
  } else {
    const ShownReply shown{reply};
    log::Debugf("!!!! processResponse %s unexpected type %T: %#v", state, shown, shown);
  }
  return nullptr;
}

std::string ShownReply::TypeName() const {
  static const char* const kNames[] = {"<nil>", "ruruz.dtResult", "ruruz.dtError", "ruruz.dtAuthSuccess"};
  return kNames[reply.index()];
}

std::string ReplyText(const Reply& reply) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(const dtResult& r) const {
      return runtime::Format("ruruz.dtResult{ts:%v, db:%q, prepareID:%s, fields:%v, rowCount:%d, warnings:%d, kind:%d}",
                             r.ts, r.db, HexText(r.prepareID), r.fields, r.rowCount, r.warnings,
                             static_cast<int>(r.kind));
    }
    std::string operator()(const dtError& e) const {
      return runtime::Format("ruruz.dtError{code:%d, ts:%v}", e.code, e.ts);
    }
    std::string operator()(const dtAuthSuccess& a) const { return a.ok ? "true" : "false"; }
  };
  return std::visit(Visitor{}, reply);
}

}  // namespace qb::proto::ruruz
