#include "dbagent/stream.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include <msgpack.hpp>

#include "runtime/format.h"

namespace qb::dbagent {

using api_client::QuerySample;
using common::MetricAgentData;
using runtime::Error;
using runtime::Result;

namespace {

// ---- Writing

// Out appends msgpack to a string; floats are written by hand because the
// library writes an integral double as an integer.
class Out {
 public:
  explicit Out(std::string& s) : s_(s), pk_(*this) {}
  void write(const char* p, size_t n) { s_.append(p, n); }

  void Array(uint32_t n) { pk_.pack_array(n); }
  void Map(uint32_t n) { pk_.pack_map(n); }
  void Uint(uint64_t v) { pk_.pack_uint64(v); }
  void Int(int64_t v) { pk_.pack_int64(v); }
  void True() { pk_.pack_true(); }
  void Nil() { pk_.pack_nil(); }
  void Str(std::string_view v) {
    pk_.pack_str(static_cast<uint32_t>(v.size()));
    pk_.pack_str_body(v.data(), static_cast<uint32_t>(v.size()));
  }
  void Bin(std::string_view v) {
    pk_.pack_bin(static_cast<uint32_t>(v.size()));
    pk_.pack_bin_body(v.data(), static_cast<uint32_t>(v.size()));
  }
  void Float64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    char b[9] = {static_cast<char>(0xCB)};
    for (int i = 0; i < 8; ++i) b[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
    s_.append(b, sizeof b);
  }

 private:
  std::string& s_;
  msgpack::packer<Out> pk_;
};

// The outbound type ids, in the order they are described.
constexpr uint64_t kRuleResultId = 1;
constexpr uint64_t kExplainErrorId = 2;
constexpr uint64_t kQuerySampleId = 3;

// A type expression as written in a description: a scalar name, or a
// composite made of a keyword and its parts, or a record id.
struct TypeText {
  std::string_view scalar;
  std::string_view keyword;
  uint64_t record = 0;
  std::vector<TypeText> parts;
};
TypeText S(std::string_view name) { return {name, {}, 0, {}}; }
TypeText C(std::string_view keyword, std::vector<TypeText> parts) { return {{}, keyword, 0, std::move(parts)}; }
TypeText R(uint64_t id) { return {{}, {}, id, {}}; }

void WriteType(Out& o, const TypeText& t) {
  if (!t.scalar.empty()) return o.Str(t.scalar);
  if (t.record != 0) return o.Uint(t.record);
  o.Array(static_cast<uint32_t>(1 + t.parts.size()));
  o.Str(t.keyword);
  for (const TypeText& p : t.parts) WriteType(o, p);
}

void Describe(Out& o, uint64_t id, std::string_view name,
              const std::vector<std::pair<std::string_view, TypeText>>& fields) {
  o.Array(4);
  o.Uint(0);
  o.Uint(id);
  o.Str(name);
  o.Array(static_cast<uint32_t>(fields.size()));
  for (const auto& [field, type] : fields) {
    o.Array(2);
    o.Str(field);
    WriteType(o, type);
  }
}

void DescribeAll(Out& o) {
  Describe(o, kRuleResultId, "RuleResult", {{"Id", S("string")}, {"Message", S("string")}});
  Describe(o, kExplainErrorId, "ExplainError",
           {{"Code", S("int64")}, {"CodeStr", S("string")}, {"Message", S("string")}});
  Describe(o, kQuerySampleId, "QuerySample",
           {{"Query", S("uint64")},
            {"Database", S("string")},
            {"User", S("string")},
            {"Origin", S("string")},
            {"ApplicationName", S("string")},
            {"Host", S("uint64")},
            {"Ts", S("uint32")},
            {"Latency", S("float64")},
            {"Text", S("bytes")},
            {"Truncated", S("bool")},
            {"SampleError", S("string")},
            {"SampleWarnings", S("uint32")},
            {"Plan", S("any")},
            {"FailedRules", C("list", {C("ref", {R(kRuleResultId)})})},
            {"ExplainError", C("ref", {R(kExplainErrorId)})},
            {"ConnectionId", S("string")},
            {"Internal", C("map", {S("string"), S("bytes")})},
            {"TextEmptyReason", S("string")}});
}

// Fields collects the non-zero fields of one record value, then writes
// them as its field map.
class Fields {
 public:
  explicit Fields(Out& o) : o_(o) {}
  template <typename F>
  void Add(uint32_t number, bool present, F write) {
    if (present) fields_.emplace_back(number, std::function<void()>(std::move(write)));
  }
  void Write() {
    o_.Map(static_cast<uint32_t>(fields_.size()));
    for (auto& [number, write] : fields_) {
      o_.Uint(number);
      write();
    }
  }

 private:
  Out& o_;
  std::vector<std::pair<uint32_t, std::function<void()>>> fields_;
};

void WriteRuleResult(Out& o, const api_client::RuleResult& r) {
  Fields f(o);
  f.Add(1, !r.Id.empty(), [&] { o.Str(r.Id); });
  f.Add(2, !r.Message.empty(), [&] { o.Str(r.Message); });
  f.Write();
}

void WriteExplainError(Out& o, const api_client::ExplainError& e) {
  Fields f(o);
  f.Add(1, e.Code != 0, [&] { o.Int(e.Code); });
  f.Add(2, !e.CodeStr.empty(), [&] { o.Str(e.CodeStr); });
  f.Add(3, !e.Message.empty(), [&] { o.Str(e.Message); });
  f.Write();
}

void WriteSample(Out& o, const QuerySample& s) {
  o.Array(2);
  o.Uint(kQuerySampleId);
  Fields f(o);
  f.Add(1, s.Query != 0, [&] { o.Uint(s.Query); });
  f.Add(2, !s.Database.empty(), [&] { o.Str(s.Database); });
  f.Add(3, !s.User.empty(), [&] { o.Str(s.User); });
  f.Add(4, !s.Origin.empty(), [&] { o.Str(s.Origin); });
  f.Add(5, !s.ApplicationName.empty(), [&] { o.Str(s.ApplicationName); });
  f.Add(6, s.Host != 0, [&] { o.Uint(s.Host); });
  f.Add(7, s.Ts != 0, [&] { o.Uint(s.Ts); });
  f.Add(8, s.Latency != 0, [&] { o.Float64(s.Latency); });
  f.Add(9, !s.Text.empty(), [&] { o.Bin(s.Text); });
  f.Add(10, s.Truncated, [&] { o.True(); });
  f.Add(11, !s.SampleError.empty(), [&] { o.Str(s.SampleError); });
  f.Add(12, s.SampleWarnings != 0, [&] { o.Uint(s.SampleWarnings); });
  // Plan (13) is never filled by this agent.
  f.Add(14, !s.FailedRules.empty(), [&] {
    o.Array(static_cast<uint32_t>(s.FailedRules.size()));
    for (const api_client::RuleResult& r : s.FailedRules) WriteRuleResult(o, r);
  });
  f.Add(15, s.ExplainError.has_value(), [&] { WriteExplainError(o, *s.ExplainError); });
  f.Add(16, !s.ConnectionId.empty(), [&] { o.Str(s.ConnectionId); });
  f.Add(17, !s.Internal.empty(), [&] {
    o.Map(static_cast<uint32_t>(s.Internal.size()));
    for (const auto& [k, v] : s.Internal) {  // std::map: ascending byte order
      o.Str(k);
      o.Bin(v);
    }
  });
  f.Add(18, !s.TextEmptyReason.empty(), [&] { o.Str(s.TextEmptyReason); });
  f.Write();
}

// ---- Reading

enum class Kind : uint8_t {
  kBool,
  kUint8,
  kUint32,
  kUint64,
  kInt64,
  kFloat64,
  kString,
  kBytes,
  kAny,
  kList,
  kMap,
  kRef,
  kRecord
};

// Type is a type expression of the peer's descriptions.
struct Type {
  Kind kind = Kind::kAny;
  uint64_t record = 0;
  std::vector<Type> parts;
};

struct Record {
  std::string name;
  std::vector<std::pair<std::string, Type>> fields;  // field n is fields[n-1]
};

const std::map<std::string_view, Kind>& Scalars() {
  static const std::map<std::string_view, Kind> m = {
      {"bool", Kind::kBool},     {"uint8", Kind::kUint8}, {"uint32", Kind::kUint32},
      {"uint64", Kind::kUint64}, {"int64", Kind::kInt64}, {"float64", Kind::kFloat64},
      {"string", Kind::kString}, {"bytes", Kind::kBytes}, {"any", Kind::kAny}};
  return m;
}

std::string_view Text(const msgpack::object& o) {
  if (o.type == msgpack::type::STR) return {o.via.str.ptr, o.via.str.size};
  return {o.via.bin.ptr, o.via.bin.size};
}
bool IsText(const msgpack::object& o) { return o.type == msgpack::type::STR || o.type == msgpack::type::BIN; }
bool IsUint(const msgpack::object& o, uint64_t max) {
  return o.type == msgpack::type::POSITIVE_INTEGER && o.via.u64 <= max;
}

Error Bad(std::string_view what) { return Error(runtime::Format("record stream: %s", what)); }

// HasExt tells whether an ext object sits anywhere in `o`; the stream has none.
bool HasExt(const msgpack::object& o) {
  switch (o.type) {
    case msgpack::type::EXT:
      return true;
    case msgpack::type::ARRAY:
      for (uint32_t i = 0; i < o.via.array.size; ++i) {
        if (HasExt(o.via.array.ptr[i])) return true;
      }
      return false;
    case msgpack::type::MAP:
      for (uint32_t i = 0; i < o.via.map.size; ++i) {
        if (HasExt(o.via.map.ptr[i].key) || HasExt(o.via.map.ptr[i].val)) return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace

struct ServerVarDecoder::Impl {
  // Strings are copied out of the read buffer, so each message owns its bytes.
  static bool Copy(msgpack::type::object_type, size_t, void*) { return false; }
  msgpack::unpacker unp{&Copy, nullptr, MSGPACK_UNPACKER_INIT_BUFFER_SIZE,
                        msgpack::unpack_limit(kMaxContainerEntries, kMaxContainerEntries, kMaxMessageBytes,
                                              kMaxMessageBytes, 0, kMaxNesting)};
  size_t pending = 0;  // bytes fed since the last whole message
  std::optional<Error> spoiled;
  std::map<uint64_t, Record> types;

  Result<Type> ParseType(const msgpack::object& o) {
    if (o.type == msgpack::type::STR) {
      auto it = Scalars().find(Text(o));
      if (it == Scalars().end()) return Bad(runtime::Format("unknown type %q", Text(o)));
      return Type{it->second, 0, {}};
    }
    if (o.type == msgpack::type::POSITIVE_INTEGER) {
      if (!types.count(o.via.u64)) return Bad(runtime::Format("type refers to undescribed record %d", o.via.u64));
      return Type{Kind::kRecord, o.via.u64, {}};
    }
    if (o.type != msgpack::type::ARRAY || o.via.array.size == 0 || o.via.array.ptr[0].type != msgpack::type::STR) {
      return Bad("malformed type");
    }
    const std::string_view kw = Text(o.via.array.ptr[0]);
    Type t;
    size_t want;
    if (kw == "list") {
      t.kind = Kind::kList, want = 1;
    } else if (kw == "map") {
      t.kind = Kind::kMap, want = 2;
    } else if (kw == "ref") {
      t.kind = Kind::kRef, want = 1;
    } else {
      return Bad(runtime::Format("unknown type %q", kw));
    }
    if (o.via.array.size != want + 1) return Bad("malformed type");
    for (size_t i = 1; i <= want; ++i) {
      Result<Type> p = ParseType(o.via.array.ptr[i]);
      if (!p.ok()) return p.error();
      t.parts.push_back(std::move(*p));
    }
    return t;
  }

  runtime::Status Describe(const msgpack::object_array& a) {
    if (!IsUint(a.ptr[1], std::numeric_limits<uint64_t>::max()) || a.ptr[1].via.u64 == 0 ||
        a.ptr[2].type != msgpack::type::STR || a.ptr[3].type != msgpack::type::ARRAY) {
      return Bad("malformed description");
    }
    const uint64_t id = a.ptr[1].via.u64;
    if (types.count(id)) return Bad(runtime::Format("type %d described twice", id));
    if (types.size() >= kMaxDescribedTypes) return Bad("too many types");
    Record r;
    r.name = std::string(Text(a.ptr[2]));
    const msgpack::object_array& fields = a.ptr[3].via.array;
    for (uint32_t i = 0; i < fields.size; ++i) {
      const msgpack::object& f = fields.ptr[i];
      if (f.type != msgpack::type::ARRAY || f.via.array.size != 2 || f.via.array.ptr[0].type != msgpack::type::STR) {
        return Bad("malformed field description");
      }
      Result<Type> t = ParseType(f.via.array.ptr[1]);
      if (!t.ok()) return t.error();
      r.fields.emplace_back(std::string(Text(f.via.array.ptr[0])), std::move(*t));
    }
    types.emplace(id, std::move(r));
    return {};
  }

  bool Matches(const Type& t, const msgpack::object& o) {
    switch (t.kind) {
      case Kind::kBool:
        return o.type == msgpack::type::BOOLEAN;
      case Kind::kUint8:
        return IsUint(o, 0xff);
      case Kind::kUint32:
        return IsUint(o, 0xffffffff);
      case Kind::kUint64:
        return o.type == msgpack::type::POSITIVE_INTEGER;
      case Kind::kInt64:
        return o.type == msgpack::type::NEGATIVE_INTEGER ||
               IsUint(o, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
      case Kind::kFloat64:
        return o.type == msgpack::type::FLOAT64 || o.type == msgpack::type::FLOAT32 ||
               o.type == msgpack::type::POSITIVE_INTEGER || o.type == msgpack::type::NEGATIVE_INTEGER;
      case Kind::kString:
      case Kind::kBytes:
        return IsText(o);
      case Kind::kAny:
        return true;
      case Kind::kList:
        if (o.type != msgpack::type::ARRAY) return false;
        for (uint32_t i = 0; i < o.via.array.size; ++i) {
          if (!Matches(t.parts[0], o.via.array.ptr[i])) return false;
        }
        return true;
      case Kind::kMap:
        if (o.type != msgpack::type::MAP) return false;
        for (uint32_t i = 0; i < o.via.map.size; ++i) {
          if (!Matches(t.parts[0], o.via.map.ptr[i].key) || !Matches(t.parts[1], o.via.map.ptr[i].val)) return false;
        }
        return true;
      case Kind::kRef:
        return o.type == msgpack::type::NIL || Matches(t.parts[0], o);
      case Kind::kRecord:
        return MatchesRecord(types.at(t.record), o);
    }
    return false;
  }

  bool MatchesRecord(const Record& r, const msgpack::object& o) {
    if (o.type != msgpack::type::MAP) return false;
    for (uint32_t i = 0; i < o.via.map.size; ++i) {
      const msgpack::object_kv& kv = o.via.map.ptr[i];
      if (!IsUint(kv.key, r.fields.size()) || kv.key.via.u64 == 0) return false;
      if (!Matches(r.fields[kv.key.via.u64 - 1].second, kv.val)) return false;
    }
    return true;
  }

  Result<MetricAgentData> Value(const msgpack::object_array& a) {
    if (!IsUint(a.ptr[0], std::numeric_limits<uint64_t>::max()) || a.ptr[1].type != msgpack::type::MAP) {
      return Bad("malformed value");
    }
    auto it = types.find(a.ptr[0].via.u64);
    if (it == types.end()) return Bad(runtime::Format("value of undescribed type %d", a.ptr[0].via.u64));
    const Record& r = it->second;
    if (r.name != "MetricAgentData") return Bad(runtime::Format("unexpected value of type %q", r.name));
    const msgpack::object& fields = a.ptr[1];
    if (!MatchesRecord(r, fields)) return Bad("value does not match its description");
    MetricAgentData d;
    for (uint32_t i = 0; i < fields.via.map.size; ++i) {
      const msgpack::object_kv& kv = fields.via.map.ptr[i];
      const std::string& name = r.fields[kv.key.via.u64 - 1].first;
      if (name == "Type") {
        if (!IsUint(kv.val, 0xff)) return Bad("Type is not an unsigned 8-bit value");
        d.Type = static_cast<common::MetricAgentDataType>(kv.val.via.u64);
      } else if (name == "Name" || name == "Value") {
        if (!IsText(kv.val)) return Bad(runtime::Format("%s is not a text", name));
        (name == "Name" ? d.Name : d.Value) = std::string(Text(kv.val));
      }
    }
    return d;
  }

  // Message handles one whole message: a value, or nullopt for a description.
  Result<std::optional<MetricAgentData>> Message(const msgpack::object& o) {
    if (o.type == msgpack::type::ARRAY) {
      const msgpack::object_array& a = o.via.array;
      if (a.size == 4 && IsUint(a.ptr[0], 0)) {
        if (runtime::Status s = Describe(a); !s) return s.error();
        return std::optional<MetricAgentData>();
      }
      if (a.size == 2) {
        Result<MetricAgentData> d = Value(a);
        if (!d.ok()) return d.error();
        return std::optional<MetricAgentData>(std::move(*d));
      }
    }
    return Bad("message is neither a description nor a value");
  }

  Result<std::optional<MetricAgentData>> Next() {
    for (;;) {
      msgpack::object_handle oh;
      if (!unp.next(oh)) {
        if (pending > kMaxMessageBytes) return Bad("message too long");
        return std::optional<MetricAgentData>();
      }
      pending = unp.nonparsed_size();
      if (HasExt(oh.get())) return Bad("ext type");
      Result<std::optional<MetricAgentData>> r = Message(oh.get());
      if (!r.ok() || r->has_value()) return r;
    }
  }
};

ServerVarDecoder::ServerVarDecoder() : impl_(std::make_unique<Impl>()) {}
ServerVarDecoder::~ServerVarDecoder() = default;

void ServerVarDecoder::Feed(const void* data, size_t n) {
  if (impl_->spoiled) return;
  try {
    impl_->unp.reserve_buffer(n);
    std::memcpy(impl_->unp.buffer(), data, n);
    impl_->unp.buffer_consumed(n);
    impl_->pending += n;
  } catch (const std::bad_alloc&) {
    impl_->spoiled = Bad("out of memory");
  }
}

Result<std::optional<MetricAgentData>> ServerVarDecoder::Next() {
  if (impl_->spoiled) return *impl_->spoiled;
  Result<std::optional<MetricAgentData>> r = std::optional<MetricAgentData>();
  try {
    r = impl_->Next();
  } catch (const msgpack::unpack_error& e) {
    r = Bad(e.what());
  } catch (const msgpack::type_error&) {
    r = Bad("type error");
  } catch (const std::bad_alloc&) {
    r = Bad("out of memory");
  } catch (const std::out_of_range&) {
    r = Bad("undescribed record");
  }
  if (!r.ok()) impl_->spoiled = r.error();
  return r;
}

Error ServerVarDecoder::Finish() {
  if (impl_->spoiled) return *impl_->spoiled;
  if (impl_->pending > 0) return Bad("stream ends inside a message");
  return Error::Eof();
}

void SampleEncoder::Encode(const QuerySample& s, std::string& out) {
  Out o(out);
  if (!described_) {
    DescribeAll(o);
    described_ = true;
  }
  WriteSample(o, s);
}

runtime::Status SampleWriter::Write(const QuerySample& s) {
  buf_.clear();
  enc_.Encode(s, buf_);
  xnet::IoResult r = conn_.Write(buf_.data(), buf_.size());
  if (!r.ok()) return r.err;
  return {};
}

Result<MetricAgentData> ServerVarReader::Read() {
  char buf[64 * 1024];
  for (;;) {
    Result<std::optional<MetricAgentData>> next = dec_.Next();
    if (!next.ok()) return next.error();
    if (next->has_value()) return std::move(**next);
    xnet::IoResult r = conn_.Read(buf, sizeof buf);
    if (r.n > 0) dec_.Feed(buf, r.n);
    if (!r.ok()) {
      if (r.err.error().IsEof()) return dec_.Finish();
      return r.err.error();
    }
  }
}

}  // namespace qb::dbagent
