#pragma once
// The fixed numbers of the native protocol (versions 3 and 4) that the
// decoder reads: the frame header, opcodes, flags and the bounds it puts on
// what a peer declares.

#include <cstddef>
#include <cstdint>

namespace qb::proto::ruruz {

// Frame header: version byte (response bit + version), flags, 16-bit stream
// id, opcode, 32-bit body length.
inline constexpr size_t kHeaderLength = 9;
inline constexpr uint8_t kResponseBit = 0x80;
inline constexpr uint8_t kVersionMask = 0x7f;
inline constexpr uint8_t kMaxVersion = 4;
// Request stream ids are non-negative; negative ones belong to server events.
inline constexpr uint16_t kFirstServerStream = 0x8000;

// Opcodes. 4 is the credentials message of protocol version 1, unused since.
inline constexpr uint8_t kOpError = 0, kOpStartup = 1, kOpReady = 2, kOpAuthenticate = 3, kOpOptions = 5,
                         kOpSupported = 6, kOpQuery = 7, kOpResult = 8, kOpPrepare = 9, kOpExecute = 10,
                         kOpRegister = 11, kOpEvent = 12, kOpBatch = 13, kOpAuthChallenge = 14, kOpAuthResponse = 15,
                         kOpAuthSuccess = 16;

// Frame flags.
inline constexpr uint8_t kFlagCompressed = 0x01, kFlagTracing = 0x02, kFlagCustomPayload = 0x04, kFlagWarning = 0x08;

// Query parameter flags of QUERY and EXECUTE.
inline constexpr uint8_t kQueryFlagValues = 0x01, kQueryFlagValueNames = 0x40;

// BATCH flags.
inline constexpr uint8_t kBatchSerial = 0x10, kBatchTimestamp = 0x20, kBatchValueNames = 0x40;

// Flags of a ROWS or PREPARED result's metadata.
inline constexpr uint32_t kRowsGlobalTablesSpec = 0x01, kRowsHasMorePages = 0x02, kRowsNoMetadata = 0x04;

// The highest consistency code (LOCAL_ONE); a larger one marks a body that is
// not what its opcode says.
inline constexpr uint16_t kMaxConsistency = 10;

// Bounds on declared lengths: a body longer than the server accepts, or an
// LZ4 body that claims to decompress beyond this, is no frame of a session.
inline constexpr uint32_t kMaxBodyLength = uint32_t{4} << 20;
inline constexpr int64_t kMaxDecompressedLength = int64_t{256} << 20;

}  // namespace qb::proto::ruruz
