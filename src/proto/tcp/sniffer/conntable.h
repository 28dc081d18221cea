#pragma once
// connTable: a sniffer's tracked connections by key. Every captured packet
// looks its connection up here, so a lookup hashes one integer and probes
// adjacent slots of one array: no node to chase and no byte hashing. The
// owner serialises every call (the capture lock).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "proto/tcp/sniffer/connection.h"

namespace qb::proto::tcp::sniffer {

class connTable {
 public:
  // find is the connection of key k, or none. The pointer stays valid until
  // the table next changes.
  std::shared_ptr<tcpConnection>* find(tcpConnectionKey k) {
    if (size_ == 0) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t i = home(k);; i = (i + 1) & mask) {
      slot& s = slots_[i];
      if (!s.conn) return nullptr;
      if (s.key == k) return &s.conn;
    }
  }
  // insert adds c under its key, which must not be in the table yet.
  void insert(std::shared_ptr<tcpConnection> c);
  // take removes the connection of key k and hands it over; none when absent.
  std::shared_ptr<tcpConnection> take(tcpConnectionKey k);

  size_t size() const { return size_; }
  // all lists every connection, in no particular order.
  std::vector<std::shared_ptr<tcpConnection>> all() const;

 private:
  // Keys differ mostly in their low bits (the client port) and in the
  // address bits above them; a multiplication by an odd constant spreads
  // both over the top bits, which pick the slot.
  size_t home(tcpConnectionKey k) const { return static_cast<size_t>((k * 0x9E3779B97F4A7C15ull) >> (64 - bits_)); }
  void grow();

  // Linear probing; an empty slot holds no connection, so that every key
  // value can be stored. The key sits beside the connection so that a probe
  // reads only the slot. At most half the slots are used.
  struct slot {
    tcpConnectionKey key = 0;
    std::shared_ptr<tcpConnection> conn;
  };
  std::vector<slot> slots_;
  size_t size_ = 0;
  unsigned bits_ = 0;
};

}  // namespace qb::proto::tcp::sniffer
