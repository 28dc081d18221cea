#include "proto/tcp/sniffer/reader.h"

#include <algorithm>
#include <cstring>

#include "bitutils/bitutils.h"
#include "proto/tcp/sniffer/stream.h"
#include "runtime/fault.h"
#include "runtime/format.h"

namespace qb::proto::tcp::sniffer {

using pcap::pkt::TcpPacket;
using runtime::Error;
using runtime::Result;

namespace {

uint32_t PayloadLen(const TcpPacket& p) { return static_cast<uint32_t>(p.Payload.size()); }

}  // namespace

// ReadBlock takes up to `count` readable bytes from the position (copying them
// to `out` when given) and says where the position would then be.
TcpReader::Block TcpReader::ReadBlock(uint32_t count, uint8_t* out) const {
  const auto& pk = stream_->packets;
  const uint32_t n = static_cast<uint32_t>(pk.size());
  if (ix_ >= n || (ix_ == n - 1 && offset_ == PayloadLen(pk[ix_]))) return {ix_, offset_, 0};
  const TcpPacket& first = pk[ix_];
  uint32_t t = std::min(count, PayloadLen(first) - offset_);
  if (out != nullptr && t > 0) std::memcpy(out, first.Payload.data() + offset_, t);
  uint32_t taken = t;
  count -= t;
  if (count == 0) return {ix_, offset_ + t, taken};
  uint32_t lastIx = ix_, lastTaken = PayloadLen(first);
  for (uint32_t j = ix_ + 1; j < n && count > 0; ++j) {
    if (!Continues(pk[j - 1], pk[j])) break;
    uint32_t k = std::min(count, PayloadLen(pk[j]));
    if (k > 0) {
      if (out != nullptr) std::memcpy(out + taken, pk[j].Payload.data(), k);
      lastIx = j;
      lastTaken = k;
    }
    taken += k;
    count -= k;
  }
  return {lastIx, lastTaken, taken};
}

ReadCount TcpReader::readAcross(std::span<uint8_t> buf) {
  if (buf.empty()) return {};
  // More than 2^32 bytes are never buffered, so a larger buffer cannot fill.
  uint32_t want = static_cast<uint32_t>(std::min<size_t>(buf.size(), UINT32_MAX));
  Block b = ReadBlock(want, buf.data());
  if (b.count == buf.size()) {
    ix_ = b.ix;
    offset_ = b.offset;
    return {static_cast<int64_t>(b.count), {}};
  }
  return {static_cast<int64_t>(b.count), Error::Eof()};
}

Result<uint8_t> TcpReader::ReadByte() {
  const auto& pk = stream_->packets;
  const size_t n = pk.size();
  if (ix_ >= n) return Error::Eof();
  uint32_t ix = ix_, offset = offset_;
  // Empty packets in the middle of a contiguous run are stepped over.
  while (offset == PayloadLen(pk[ix])) {
    if (ix + 1 >= n || !Continues(pk[ix], pk[ix + 1])) return Error::Eof();
    ++ix;
    offset = 0;
  }
  ix_ = ix;
  offset_ = offset + 1;
  return pk[ix].Payload[offset];
}

Result<uint64_t> TcpReader::ReadUnsignedInt_le(uint8_t n) {
  if (const uint8_t* at = inPacket(n)) {
    uint64_t v = 0;
    for (unsigned k = 0; k < n && k < 8; ++k) v |= static_cast<uint64_t>(at[k]) << (8 * k);
    offset_ += n;
    return v;
  }
  if (ix_ >= stream_->packets.size()) return Error::Eof();
  const uint32_t ix = ix_, offset = offset_;
  uint64_t v = 0;
  for (unsigned k = 0; k < n; ++k) {
    Result<uint8_t> b = ReadByte();
    if (!b.ok()) {
      ix_ = ix;
      offset_ = offset;
      return Error::Eof();
    }
    if (k < 8) v |= static_cast<uint64_t>(*b) << (8 * k);
  }
  return v;
}

Result<uint64_t> TcpReader::ReadUnsignedInt_be(uint8_t n) {
  Result<uint64_t> v = ReadUnsignedInt_le(n);
  if (!v.ok()) return v;
  return bitutils::SwitchEndianness(*v, n);
}

PayloadCounts TcpReader::PayloadStats() const {
  const auto& pk = stream_->packets;
  const uint32_t n = static_cast<uint32_t>(pk.size());
  if (ix_ >= n) return {};
  PayloadCounts c;
  const uint32_t unreadHere = PayloadLen(pk[ix_]) - offset_;
  c.unread = n - ix_ - (unreadHere == 0 ? 1 : 0);
  if (unreadHere > 0) {
    c.readablePkts = 1;
    c.readableBytes = unreadHere;
  }
  for (uint32_t j = ix_ + 1; j < n && Continues(pk[j - 1], pk[j]); ++j) {
    ++c.readablePkts;
    c.readableBytes += PayloadLen(pk[j]);
  }
  return c;
}

runtime::WallTime TcpReader::timestampAfter() const {
  const auto& pk = stream_->packets;
  if (ix_ + 1 < pk.size() && Continues(pk[ix_], pk[ix_ + 1])) return pk[ix_ + 1].Timestamp;
  return {};
}

std::string TcpReader::GetOrigin() const { return stream_->packets.front().GetSrc(); }

bool TcpReader::IsIPv6() const { return !stream_->packets.front().IsIPv4; }

uint32_t TcpReader::GetSeq() const {
  const auto& pk = stream_->packets;
  if (ix_ < pk.size()) return pk[ix_].Seq + offset_;
  return pk.back().Seq + PayloadLen(pk.back());
}

ReadCount TcpReader::Seek(int64_t offset, int whence) {
  if (whence != 0 && whence != 1) return {0, Error::Eof()};
  if (whence == 0) {
    ix_ = 0;
    offset_ = 0;
  }
  const uint32_t want = static_cast<uint32_t>(static_cast<uint64_t>(offset));
  if (inPacket(want) != nullptr) {
    offset_ += want;
    return {static_cast<int64_t>(want), {}};
  }
  Block b = ReadBlock(want, nullptr);
  if (b.count != want) return {static_cast<int64_t>(b.count), Error::Eof()};
  ix_ = b.ix;
  offset_ = b.offset;
  return {static_cast<int64_t>(b.count), {}};
}

Offset TcpReader::TrimAndSave() {
  if (ix_ > 0) {
    auto& pk = stream_->packets;
    pk.erase(pk.begin(), pk.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(ix_, pk.size())));
    ix_ = 0;
  }
  return {ix_, offset_};
}

void TcpReader::misfit() const {
  const size_t n = stream_->packets.size();
  if (ix_ >= n) {
    throw runtime::Fault(runtime::Format("validateStream ix=%d > len(packets)=%d ; ofs=%d", ix_, n, offset_));
  }
  throw runtime::Fault(runtime::Format("validateStream ix=%d len(packets)=%d ; ofs=%d > len(payload)=%d", ix_, n,
                                       offset_, stream_->packets[ix_].Payload.size()));
}

}  // namespace qb::proto::tcp::sniffer
