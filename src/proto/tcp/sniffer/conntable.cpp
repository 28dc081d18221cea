#include "proto/tcp/sniffer/conntable.h"

#include <utility>

namespace qb::proto::tcp::sniffer {

namespace {

constexpr unsigned kFirstBits = 4;

}  // namespace

void connTable::grow() {
  std::vector<slot> old;
  old.swap(slots_);
  bits_ = bits_ == 0 ? kFirstBits : bits_ + 1;
  slots_.resize(size_t{1} << bits_);
  size_ = 0;
  for (slot& s : old) {
    if (s.conn) insert(std::move(s.conn));
  }
}

void connTable::insert(std::shared_ptr<tcpConnection> c) {
  if (2 * (size_ + 1) > slots_.size()) grow();
  const size_t mask = slots_.size() - 1;
  size_t i = home(c->key());
  while (slots_[i].conn) i = (i + 1) & mask;
  slots_[i].key = c->key();
  slots_[i].conn = std::move(c);
  ++size_;
}

std::shared_ptr<tcpConnection> connTable::take(tcpConnectionKey k) {
  if (size_ == 0) return nullptr;
  const size_t mask = slots_.size() - 1;
  size_t hole = home(k);
  while (slots_[hole].conn && slots_[hole].key != k) hole = (hole + 1) & mask;
  if (!slots_[hole].conn) return nullptr;
  std::shared_ptr<tcpConnection> out = std::move(slots_[hole].conn);
  --size_;
  // Close the hole: a later entry of the probe run moves into it unless its
  // home lies cyclically after the hole, so that every find still reaches it.
  for (size_t i = (hole + 1) & mask; slots_[i].conn; i = (i + 1) & mask) {
    const size_t h = home(slots_[i].key);
    if (((i - h) & mask) >= ((i - hole) & mask)) {
      slots_[hole] = std::move(slots_[i]);
      hole = i;
    }
  }
  return out;
}

std::vector<std::shared_ptr<tcpConnection>> connTable::all() const {
  std::vector<std::shared_ptr<tcpConnection>> out;
  out.reserve(size_);
  for (const slot& s : slots_) {
    if (s.conn) out.push_back(s.conn);
  }
  return out;
}

}  // namespace qb::proto::tcp::sniffer
