#pragma once
// Test and benchmark support: the byte streams of every connection of the
// fixture captures, as the capture layer delivered them.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proto/tcp/sniffer/handler.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "support/fixtures.h"

namespace qb::proto::ruruz::testing {

// Chunk is one delivery: the bytes and their direction.
struct Chunk {
  bool request;
  std::string bytes;
};
using Session = std::vector<Chunk>;

// Recorder is a handler that keeps what it is handed, in delivery order.
class Recorder final : public tcp::sniffer::TcpConnectionHandler {
 public:
  explicit Recorder(Session* out) : out_(out) {}
  void OnClear() override {}
  void OnConninfo(const common::MetricAgentData&) override {}
  void OnReset() override {}
  tcp::sniffer::DecoderResponse OnRequest(runtime::WallTime, tcp::sniffer::TcpReader* r) override {
    return Take(true, r);
  }
  tcp::sniffer::DecoderResponse OnResponse(runtime::WallTime, tcp::sniffer::TcpReader* r) override {
    return Take(false, r);
  }

 private:
  tcp::sniffer::DecoderResponse Take(bool request, tcp::sniffer::TcpReader* r) {
    if (r == nullptr) return tcp::sniffer::DecoderResponse::kConsumed;
    std::string b(r->RemainingBytes(), '\0');
    (void)r->Read({reinterpret_cast<uint8_t*>(b.data()), b.size()});
    out_->push_back({request, std::move(b)});
    r->Clear();
    return tcp::sniffer::DecoderResponse::kConsumed;
  }
  Session* out_;
};

// FixtureSessions reads every capture and gives each connection's deliveries.
inline std::vector<Session> FixtureSessions(const std::filesystem::path& dir = qb::test::FixtureDir()) {
  std::vector<Session> sessions;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().extension() != ".pcap") continue;
    std::mutex mu;
    std::vector<std::unique_ptr<Session>> own;
    auto factory = [&]() -> std::unique_ptr<tcp::sniffer::TcpConnectionHandler> {
      std::lock_guard<std::mutex> lock(mu);
      own.push_back(std::make_unique<Session>());
      return std::make_unique<Recorder>(own.back().get());
    };
    auto s = tcp::sniffer::NewTcpDumpSniffer(e.path().string(), "127.0.0.1:9042", {}, factory);
    if (!s.ok()) continue;
    (*s)->Run(8000);
    for (auto& sess : own) {
      if (!sess->empty()) sessions.push_back(std::move(*sess));
    }
  }
  return sessions;
}

}  // namespace qb::proto::ruruz::testing
