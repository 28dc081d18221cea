#pragma once
// The frame layer: native-protocol frames out of the reassembled bytes of one
// direction of a connection. It checks the 9-byte header, waits until the
// whole frame is contiguous, decompresses the body (Snappy or LZ4, recognised
// from the data) and removes what precedes a message body (tracing id,
// warnings, custom payload).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "proto/ruruz/wire.h"
#include "proto/tcp/sniffer/reader.h"
#include "runtime/clock.h"
#include "runtime/result.h"
#include "runtime/slots.h"

namespace qb::proto::ruruz {

using runtime::Result;
using runtime::WallTime;

// opcodeType is a frame's opcode; String() is its name or "unknown".
struct opcodeType {
  uint8_t code = 0;
  std::string String() const;
  friend bool operator==(opcodeType, opcodeType) = default;
};

// Body holds the bytes of a frame body in room of its own. Room is handed
// out for writing without being filled first, so that a decompressor or a
// read from the stream writes each byte once. A moved body keeps its bytes
// where they were: views into it stay valid in its new owner.
//
// The body of a statement (QUERY, PREPARE) is to become the statement's
// text, a string of its own that the digester writes over: ForText has such
// a body take a string's room, filled first, which TakeText then gives over
// without a copy. Nothing is moved out of such a body but by TakeText.
class Body {
 public:
  Body() = default;
  explicit Body(std::string_view bytes);
  Body(Body&& other) noexcept;
  Body& operator=(Body&& other) noexcept;

  const char* data() const { return text_ ? string_.data() : room_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return capacity_; }
  std::string_view view() const { return {data(), size_}; }
  // NOLINTNEXTLINE(google-explicit-constructor): read wherever its bytes are, as a string is
  operator std::string_view() const { return view(); }

  // Overwrite makes the body `n` bytes long and gives where they go: the
  // caller writes all of them. The bytes held before are gone; room of `n`
  // bytes or more is reused, and other room is given back before new room
  // is taken.
  char* Overwrite(size_t n) {
    // A response's body, as a rule, fits the room of the last one: that
    // case is inline, as every frame's body takes its room here.
    if (!text_ && n <= capacity_) {
      size_ = n;
      return room_.get();
    }
    return Reroom(n);
  }
  // DropFront removes the first `n` bytes (at most size()).
  void DropFront(size_t n);
  void clear() { size_ = 0; }
  // Fit leaves room for the bytes held only; Release gives back all room,
  // and a body made ForText takes unfilled room again.
  void Fit();
  void Release();

  // ForText gives back the room held; later room is a string's.
  void ForText();
  // TakeText is `part`, a view into the body, as a string: the body's own
  // string when it is ForText (the body is then empty), else a copy.
  std::string TakeText(std::string_view part);

  friend bool operator==(const Body& body, std::string_view bytes) { return body.view() == bytes; }

 private:
  char* bytes() { return text_ ? string_.data() : room_.get(); }
  // Reroom is Overwrite where the room held may not serve.
  char* Reroom(size_t n);

  std::unique_ptr<char[]> room_;
  std::string string_;  // the room of a body ForText
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool text_ = false;
};

// cassaFrame is one decoded frame. `body` is what follows the tracing id, the
// warnings and the custom payload, after decompression. A `partial` body is
// only the first bytes of the decompressed one (see getFrame).
struct cassaFrame {
  WallTime ts{};  // capture time of the frame's first byte; zero when unknown
  Body body;
  uint32_t warnings = 0;
  uint16_t stream = 0;
  uint8_t version = 0;
  uint8_t flags = 0;
  opcodeType opcode;
  bool partial = false;
};

// compressionType is a connection's body compression, fixed by the first
// compressed frame that decodes to something.
enum class compressionType : uint8_t { kUnknown = 0, kSnappy = 2, kLz4 = 3 };

struct opcodeDesc;

// FrameResult is a frame with its table entry, or an error: Error::Eof()
// means that more bytes are needed (the reader is back at the frame's start).
// A frame with a partial body keeps its compressed bytes, so that the rest
// can be decompressed when a reader needs it.
struct FrameResult {
  cassaFrame frame;
  const opcodeDesc* desc = nullptr;
  // When more bytes are needed: the whole frame's length, header included,
  // once its header has been read; 0 while the header itself is incomplete.
  uint32_t needed = 0;
  Body packed;
  // Room taken under the bound of LargeBodies(), given back by trimFrame.
  runtime::Slot large;
};

// getFrame reads one frame from `reader`, its body whole; `compression` may
// be fixed by it.
Result<FrameResult> getFrame(tcp::sniffer::TcpReader& reader, compressionType& compression, bool isRequest);

// getFrame reads one frame into `out`. A response's body reuses the room of
// `out`'s, so that a caller that keeps one FrameResult for responses reads
// most of them without allocating. A request's body holds room for its own
// bytes only: its pending state may keep it, counted by its size. On failure
// `out` holds nothing of use.
//
// An LZ4 body of a RESULT that decompresses to more than kFirstPartBytes is
// decompressed only that far (below DEBUG: there every reading is told in
// lines, and a reading of the first part that runs short would tell of a
// failure that is none): its body is partial, and wholeBody gives the rest
// when the reader needs more (see readOnFirstPart).
runtime::Status getFrame(tcp::sniffer::TcpReader& reader, compressionType& compression, bool isRequest,
                         FrameResult& out);

// How far a partial body is decompressed: a Rows result's metadata and a
// Prepared result's bound variables take a few hundred bytes as a rule.
inline constexpr size_t kFirstPartBytes = size_t{64} << 10;

// wholeBody decompresses the whole body of a frame whose body is partial,
// in its place; a frame whose body is whole is left as it is. On failure the
// frame is of no use.
runtime::Status wholeBody(FrameResult& frame);

// A body or buffer kept for reuse gives back its room past this many bytes.
inline constexpr size_t kMaxKeptBodyBytes = size_t{64} << 10;

// trimBody gives back the room of a body too long to keep for reuse.
inline void trimBody(Body& body) {
  if (body.capacity() > kMaxKeptBodyBytes) body.Release();
}

// trimFrame gives back the room of a body too long to keep for reuse, and
// what it holds of LargeBodies(). It is inline: it follows every frame, and
// most leave nothing to give back.
inline void trimFrame(FrameResult& frame) {
  trimBody(frame.frame.body);
  trimBody(frame.packed);
  if (frame.large.Held()) frame.large.Release();
}

// LargeBodies bounds how many bodies longer than kFirstPartBytes are
// decompressed and handled at once, on all decoding tasks together: each
// holds its room until trimFrame, and the room of one can reach
// kMaxDecompressedLength. A task takes at most one of them at a time, so the
// bound cannot deadlock.
runtime::Slots& LargeBodies();
inline constexpr size_t kLargeBodiesAtOnce = 2;

// decodeSnappy decodes a raw Snappy block; empty on any failure or refusal.
Body decodeSnappy(std::string_view body);

// decodeLz4 decodes the protocol's LZ4 framing: a 4-byte signed big-endian
// decompressed length, then one block. Sizes beyond the bounds are refused
// before anything is allocated.
Result<Body> decodeLz4(std::string_view body);

// lookupOpcode is the opcode table entry of `code`, or nullptr.
const opcodeDesc* lookupOpcode(uint8_t code);

}  // namespace qb::proto::ruruz
