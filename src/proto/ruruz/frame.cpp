#include "proto/ruruz/frame.h"

#include <lz4.h>
#include <snappy.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <utility>

#include "log/log.h"
#include "proto/ruruz/messages.h"
#include "proto/ruruz/notation.h"
#include "proto/ruruz/wire.h"
#include "runtime/fault.h"
#include "runtime/format.h"
#include "runtime/text.h"

namespace qb::proto::ruruz {
namespace {

using tcp::sniffer::TcpReader;

const std::array<opcodeDesc, 17>& OpcodeTable() {
  static const std::array<opcodeDesc, 17> table = [] {
    std::array<opcodeDesc, 17> t{};
    t[kOpError] = {false, "ERROR", nullptr, procError};
    t[kOpStartup] = {true, "STARTUP", procStartup, nullptr};
    t[kOpReady] = {false, "READY", nullptr, procReady};
    t[kOpAuthenticate] = {false, "AUTHENTICATE", nullptr, procAuthenticate};
    t[kOpOptions] = {true, "OPTIONS", procOptions, nullptr};
    t[kOpSupported] = {false, "SUPPORTED", nullptr, procSupported};
    t[kOpQuery] = {true, "QUERY", procQuery, nullptr};
    t[kOpResult] = {false, "RESULT", nullptr, procResult};
    t[kOpPrepare] = {true, "PREPARE", procPrepare, nullptr};
    t[kOpExecute] = {true, "EXECUTE", procExecute, nullptr};
    t[kOpRegister] = {true, "REGISTER", nullptr, nullptr};
    t[kOpEvent] = {false, "EVENT", nullptr, nullptr};
    t[kOpBatch] = {true, "BATCH", procBatch, nullptr};
    t[kOpAuthChallenge] = {false, "AUTH_CHALLENGE", nullptr, procAuthChallenge};
    t[kOpAuthResponse] = {true, "AUTH_RESPONSE", procAuthResponse, nullptr};
    t[kOpAuthSuccess] = {false, "AUTH_SUCCESS", nullptr, procAuthSuccess};
    return t;
  }();
  return table;
}

// An end of data inside a frame whose length was there means the frame's
// own content was cut short.
Error Unexpected(const Error& e) { return e.IsEof() ? ErrUnexpectedEof() : e; }

// skipCustomPayload drops the [bytes map] of kFlagCustomPayload from the front.
Status skipCustomPayload(Body& body) {
  Cursor c(body);
  auto n = c.Short();
  if (!n) return n.error();
  for (uint16_t i = 0; i < *n; ++i) {
    auto k = c.String();
    if (!k) return k.error();
    auto v = c.Bytes();
    if (!v) return v.error();
  }
  body.DropFront(c.Used());
  return {};
}

// How much of a body to decompress: all of it, or its first part.
enum class Extent : uint8_t { kWhole, kFirstPart };

// Room for `n` decompressed bytes of `out`. Room beyond what the thread's
// frames keep for reuse is held under the bound of LargeBodies().
char* Room(Body& out, size_t n, runtime::Slot& large) {
  if (n > kFirstPartBytes) large.Take(LargeBodies());
  return out.Overwrite(n);
}

// The decoders write into `out`, reusing its room; false or an error on any
// failure or refusal. A decoder that fails once it has taken room leaves
// `out` empty: the room is not filled first, and what it did not write is
// never to be read.
bool decodeSnappyInto(std::string_view body, Body& out, runtime::Slot& large) {
  size_t n = 0;
  if (!snappy::GetUncompressedLength(body.data(), body.size(), &n)) return false;
  // Refused before allocating: Snappy cannot expand beyond 32 times, so a
  // larger claim is a forged header.
  if (n == 0 || n > static_cast<size_t>(kMaxDecompressedLength) || n > 32 * body.size() + 64) return false;
  if (snappy::RawUncompress(body.data(), body.size(), Room(out, n, large))) return true;
  out.clear();
  return false;
}

// decodeLz4Into decodes the whole body, or its first kFirstPartBytes when
// `extent` asks for the first part; `partial` tells whether bytes are left.
Status decodeLz4Into(std::string_view body, Body& out, Extent extent, runtime::Slot& large, bool& partial) {
  partial = false;
  if (body.size() < 4) return ErrEof();
  const int32_t declared = static_cast<int32_t>(runtime::BigEndian32(body));
  if (declared < 0) return ErrEof();
  const std::string_view block = body.substr(4);
  // LZ4 expands at most 255 times; refuse larger claims before allocating.
  if (declared > kMaxDecompressedLength ||
      static_cast<uint64_t>(declared) > 255 * static_cast<uint64_t>(block.size()) + 64) {
    return ErrCorruptFrame();
  }
  const size_t whole = static_cast<size_t>(declared);
  const size_t want = extent == Extent::kFirstPart ? std::min(whole, kFirstPartBytes) : whole;
  char* room = Room(out, want, large);
  if (declared == 0 && block.empty()) return {};
  const int blockSize = static_cast<int>(block.size());
  const int wanted = static_cast<int>(want);
  // The partial decoder stops once it has written `want` bytes; the block
  // is given whole, so it never reads past its end.
  const int n = want == whole ? LZ4_decompress_safe(block.data(), room, blockSize, wanted)
                              : LZ4_decompress_safe_partial(block.data(), room, blockSize, wanted, wanted);
  if (n != wanted) out.clear();
  if (n < 0) return Error(runtime::Format("lz4: corrupt input at %d", -n));
  if (n != wanted) return ErrUnexpectedEof();
  partial = want < whole;
  return {};
}

// decompress decodes `packed` into `body` under the connection's
// compression, detecting it on the first compressed frame. Snappy bodies
// are decoded whole whatever `extent` asks.
Status decompress(std::string_view packed, Body& body, compressionType& compression, Extent extent,
                  runtime::Slot& large, bool& partial) {
  partial = false;
  switch (compression) {
    case compressionType::kUnknown: {
      if (decodeSnappyInto(packed, body, large)) {
        compression = compressionType::kSnappy;
        return {};
      }
      Status lz = decodeLz4Into(packed, body, extent, large, partial);
      if (!lz) {
        log::Debugln("Unsupported compression method",
                     packed.size() >= 4 ? static_cast<int32_t>(runtime::BigEndian32(packed)) : 0, lz.error());
        return lz.error();
      }
      if (!body.empty()) compression = compressionType::kLz4;
      return {};
    }
    case compressionType::kSnappy:
      if (!decodeSnappyInto(packed, body, large)) return ErrCorruptFrame();
      return {};
    case compressionType::kLz4:
      if (!decodeLz4Into(packed, body, extent, large, partial)) return ErrCorruptFrame();
      return {};
  }
  return ErrCorruptFrame();
}

// Compressed request bodies are read into this buffer, one per decoding
// thread, and decoded from it into the frame's body.
Body& PackedBuffer() {
  thread_local Body packed;
  return packed;
}

// dropLeading removes what precedes the message body: a response's tracing
// id and warnings, and a custom payload.
Status dropLeading(cassaFrame& f, bool isRequest) {
  const bool tracing = !isRequest && (f.flags & kFlagTracing) != 0;
  const bool warned = !isRequest && (f.flags & kFlagWarning) != 0;
  f.warnings = 0;
  if (tracing) {
    if (f.body.size() < 16) return ErrUnexpectedEof();
    if (f.body.size() == 16) {
      f.body.clear();
      return {};
    }
    f.body.DropFront(16);
  }
  if (warned) {
    auto list = readStringList(f.body);
    if (!list) return list.error();
    f.warnings = static_cast<uint32_t>(list->items.size());
    f.body.DropFront(list->used);
  }
  if (f.flags & kFlagCustomPayload) {
    if (Status s = skipCustomPayload(f.body); !s) return s;
    // Nor the room of the payload it dropped.
    if (isRequest) f.body.Fit();
  }
  return {};
}

Status readFrame(TcpReader& reader, compressionType& compression, bool isRequest, FrameResult& out) {
  out.needed = 0;
  const uint32_t available = reader.RemainingBytes();
  if (available < kHeaderLength) return ErrEof();
  const tcp::sniffer::Offset start = reader.Position();
  cassaFrame& f = out.frame;
  f.ts = reader.GetTimestamp();
  f.warnings = 0;
  f.partial = false;
  // A response's body reuses the room of the last frame's. A request's body
  // may wait in its pending state, whose bound counts it by its size: it gets
  // room of its own, never what an earlier frame left.
  if (isRequest) {
    f.body.Release();
  } else {
    f.body.clear();
  }

  uint8_t h[kHeaderLength];
  if (auto rc = reader.Read(h); !rc.err.ok()) return rc.err.error();
  auto fail = [&](const Error& e) -> Status {
    reader.Load(start);
    f.body.clear();
    return e;
  };

  const bool responseBit = (h[0] & kResponseBit) != 0;
  if (responseBit == isRequest) {
    log::Debugf("frm.version=%d and expected isRequest=%v", h[0], isRequest);
    return fail(ErrCorruptFrame());
  }
  f.version = h[0] & kVersionMask;
  if (f.version > kMaxVersion) {
    log::Debugf("expected version <= %d, and it's %d", kMaxVersion, f.version);
    return fail(ErrCorruptFrame());
  }
  f.flags = h[1];
  const bool compressed = (f.flags & kFlagCompressed) != 0;
  const bool tracing = !isRequest && (f.flags & kFlagTracing) != 0;
  const bool warned = !isRequest && (f.flags & kFlagWarning) != 0;
  if (compressed || tracing || warned) {
    log::Debugf("compressed=%v tracing=%v warnings=%v", compressed, tracing, warned);
  }
  f.stream = runtime::BigEndian16(h + 2);
  if (isRequest && f.stream >= kFirstServerStream) {
    log::Debugf("invalid stream id %d for a request", f.stream);
    return fail(ErrCorruptFrame());
  }
  f.opcode.code = h[4];
  if (isRequest && (h[4] == kOpQuery || h[4] == kOpPrepare)) f.body.ForText();
  out.desc = lookupOpcode(h[4]);
  if (out.desc == nullptr) {
    log::Debugf("unknown opcode %d", h[4]);
    return fail(ErrCorruptFrame());
  }
  if (out.desc->isRequest != isRequest) {
    log::Debugf("invalid direction for opcode %d", h[4]);
    return fail(ErrCorruptFrame());
  }
  const uint32_t length = runtime::BigEndian32(h + 5);
  if (length > kMaxBodyLength) {
    log::Debugf("invalid body length %d > %d", length, kMaxBodyLength);
    return fail(ErrCorruptFrame());
  }
  if (available - kHeaderLength < length) {
    out.needed = static_cast<uint32_t>(kHeaderLength) + length;
    return fail(ErrEof());
  }
  if (length == 0) return {};

  // A response's compressed bytes stay with its frame while its body is
  // partial.
  Body& raw = !compressed ? f.body : isRequest ? PackedBuffer() : out.packed;
  if (auto rc = reader.Read({reinterpret_cast<uint8_t*>(raw.Overwrite(length)), length}); !rc.err.ok()) {
    return fail(Unexpected(rc.err.error()));
  }
  if (compressed) {
    // Only a RESULT is read in part: the other messages are short, and
    // their readers look at the whole body.
    const Extent extent =
        !isRequest && h[4] == kOpResult && log::CurrentLevel() < log::kDebug ? Extent::kFirstPart : Extent::kWhole;
    Status s = decompress(raw, f.body, compression, extent, out.large, f.partial);
    if (!f.partial) trimBody(raw);
    if (!s) return fail(Unexpected(s.error()));
  }
  // Most frames carry nothing before their message.
  if ((f.flags & (kFlagTracing | kFlagWarning | kFlagCustomPayload)) == 0) return {};
  Status s = dropLeading(f, isRequest);
  // What precedes the message may reach beyond the first part.
  if (!s && f.partial) s = wholeBody(out);
  if (!s) return fail(Unexpected(s.error()));
  return {};
}

}  // namespace

Body::Body(std::string_view bytes) {
  if (!bytes.empty()) std::memcpy(Overwrite(bytes.size()), bytes.data(), bytes.size());
}

Body::Body(Body&& other) noexcept
    : room_(std::move(other.room_)),
      string_(std::move(other.string_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      text_(std::exchange(other.text_, false)) {}

Body& Body::operator=(Body&& other) noexcept {
  room_ = std::move(other.room_);
  string_ = std::move(other.string_);
  size_ = std::exchange(other.size_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  text_ = std::exchange(other.text_, false);
  return *this;
}

char* Body::Reroom(size_t n) {
  if (text_) {
    size_ = 0;
    string_.resize(n);
    capacity_ = string_.capacity();
  } else if (n > capacity_) {
    Release();
    room_ = std::make_unique_for_overwrite<char[]>(n);
    capacity_ = n;
  }
  size_ = n;
  return bytes();
}

void Body::DropFront(size_t n) {
  n = std::min(n, size_);
  if (n == 0) return;
  std::memmove(bytes(), bytes() + n, size_ - n);
  size_ -= n;
}

void Body::Fit() {
  if (!text_) {
    if (capacity_ > size_) *this = Body(view());
    return;
  }
  string_.resize(size_);
  string_.shrink_to_fit();
  capacity_ = string_.capacity();
}

void Body::Release() {
  room_.reset();
  std::string().swap(string_);
  size_ = 0;
  capacity_ = 0;
  text_ = false;
}

void Body::ForText() {
  Release();
  text_ = true;
}

std::string Body::TakeText(std::string_view part) {
  if (!text_) return std::string(part);
  const size_t at = static_cast<size_t>(part.data() - data());
  std::string text = std::move(string_);
  text.resize(size_);
  text.erase(0, at);
  text.resize(part.size());
  Release();
  return text;
}

std::string opcodeType::String() const {
  const opcodeDesc* d = lookupOpcode(code);
  return d ? d->name : "unknown";
}

const opcodeDesc* lookupOpcode(uint8_t code) {
  if (code >= OpcodeTable().size() || code == 4) return nullptr;
  return &OpcodeTable()[code];
}

Body decodeSnappy(std::string_view body) {
  Body out;
  runtime::Slot large;
  if (!decodeSnappyInto(body, out, large)) return {};
  return out;
}

Result<Body> decodeLz4(std::string_view body) {
  Body out;
  runtime::Slot large;
  bool partial = false;
  if (Status s = decodeLz4Into(body, out, Extent::kWhole, large, partial); !s) return s.error();
  return out;
}

Status wholeBody(FrameResult& frame) {
  cassaFrame& f = frame.frame;
  if (!f.partial) return {};
  // Only a response's LZ4 body is ever partial, and it fixed the
  // connection's compression as LZ4.
  bool partial = false;
  Status s = decodeLz4Into(frame.packed, f.body, Extent::kWhole, frame.large, partial);
  f.partial = false;
  trimBody(frame.packed);
  if (!s) return ErrCorruptFrame();
  if (s = dropLeading(f, false); !s) return Unexpected(s.error());
  return {};
}

runtime::Slots& LargeBodies() {
  static runtime::Slots* slots = new runtime::Slots(kLargeBodiesAtOnce);  // never destroyed: tasks outlive main
  return *slots;
}

Status getFrame(TcpReader& reader, compressionType& compression, bool isRequest, FrameResult& out) {
  try {
    return readFrame(reader, compression, isRequest, out);
  } catch (const runtime::QueueClosed&) {
    throw;
  } catch (...) {
    auto e = std::current_exception();
    log::Warnln("Recovered from panic:", runtime::FaultText(e), runtime::FaultStack(e));
    return ErrCorruptFrame();
  }
}

Result<FrameResult> getFrame(TcpReader& reader, compressionType& compression, bool isRequest) {
  FrameResult out;
  if (Status s = getFrame(reader, compression, isRequest, out); !s) return s.error();
  if (Status s = wholeBody(out); !s) return s.error();
  return out;
}

}  // namespace qb::proto::ruruz
