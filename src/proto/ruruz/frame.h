#pragma once
// The frame layer: native-protocol frames out of the reassembled bytes of one
// direction of a connection. It checks the 9-byte header, waits until the
// whole frame is contiguous, decompresses the body (Snappy or LZ4, recognised
// from the data) and removes what precedes a message body (tracing id,
// warnings, custom payload).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proto/ruruz/wire.h"
#include "proto/tcp/sniffer/reader.h"
#include "runtime/clock.h"
#include "runtime/result.h"

namespace qb::proto::ruruz {

using runtime::Result;
using runtime::WallTime;

// opcodeType is a frame's opcode; String() is its name or "unknown".
struct opcodeType {
  uint8_t code = 0;
  std::string String() const;
  friend bool operator==(opcodeType, opcodeType) = default;
};

// cassaFrame is one decoded frame. `body` is what follows the tracing id, the
// warnings and the custom payload, after decompression.
struct cassaFrame {
  WallTime ts{};  // capture time of the frame's first byte; zero when unknown
  std::string body;
  uint32_t warnings = 0;
  uint16_t stream = 0;
  uint8_t version = 0;
  uint8_t flags = 0;
  opcodeType opcode;
};

// compressionType is a connection's body compression, fixed by the first
// compressed frame that decodes to something.
enum class compressionType : uint8_t { kUnknown = 0, kSnappy = 2, kLz4 = 3 };

struct opcodeDesc;

// FrameResult is a frame with its table entry, or an error: Error::Eof()
// means that more bytes are needed (the reader is back at the frame's start).
struct FrameResult {
  cassaFrame frame;
  const opcodeDesc* desc = nullptr;
};

// getFrame reads one frame from `reader`; `compression` may be fixed by it.
Result<FrameResult> getFrame(tcp::sniffer::TcpReader& reader, compressionType& compression, bool isRequest);

// getFrame reads one frame into `out`. A response's body reuses the room of
// `out`'s, so that a caller that keeps one FrameResult for responses reads
// most of them without allocating. A request's body holds room for its own
// bytes only: its pending state may keep it, counted by its size. On failure
// `out` holds nothing of use.
runtime::Status getFrame(tcp::sniffer::TcpReader& reader, compressionType& compression, bool isRequest,
                         FrameResult& out);

// trimFrame gives back the room of a body too long to keep for reuse.
void trimFrame(FrameResult& frame);

// decodeSnappy decodes a raw Snappy block; empty on any failure or refusal.
std::string decodeSnappy(std::string_view body);

// decodeLz4 decodes the protocol's LZ4 framing: a 4-byte signed big-endian
// decompressed length, then one block. Sizes beyond the bounds are refused
// before anything is allocated.
Result<std::string> decodeLz4(std::string_view body);

// lookupOpcode is the opcode table entry of `code`, or nullptr.
const opcodeDesc* lookupOpcode(uint8_t code);

}  // namespace qb::proto::ruruz
