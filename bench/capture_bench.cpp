// Packets per second through header decoding, connection tracking and
// reassembly over a large generated capture file, next to a bare pcap_loop
// over the same file.

#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <memory>
#include <string>
#include <vector>

#include "log/log.h"
#include "proto/pcap/pcap_testing.h"
#include "proto/tcp/sniffer/sniffer.h"

namespace {

using qb::proto::pcap::testing::Bytes;
using qb::proto::pcap::testing::Frame;
using qb::proto::pcap::testing::Segment;
namespace sn = qb::proto::tcp::sniffer;

constexpr size_t kConnections = 500;
constexpr size_t kExchanges = 100;  // per connection

Bytes Message(size_t n, char fill) {
  Bytes b(n + 2, static_cast<uint8_t>(fill));
  b[0] = static_cast<uint8_t>(n >> 8);
  b[1] = static_cast<uint8_t>(n);
  return b;
}

// A capture of many interleaved client connections: small requests in one
// segment, every fourth one in three, and responses in one or two segments.
struct Capture {
  qb::proto::pcap::testing::TempFile file;
  size_t frames = 0;

  Capture() {
    struct Conn {
      uint16_t port;
      uint32_t cseq, sseq;
    };
    std::vector<Conn> conns;
    for (size_t i = 0; i < kConnections; ++i) conns.push_back({static_cast<uint16_t>(20000 + i), 1000, 900000});
    std::vector<Frame> out;
    int64_t us = 0;
    auto emit = [&](Conn& c, bool fromClient, const Bytes& payload) {
      Segment s;
      s.src = fromClient ? "10.0.0.1" : "10.0.0.5";
      s.dst = fromClient ? "10.0.0.5" : "10.0.0.1";
      s.sport = fromClient ? c.port : 9042;
      s.dport = fromClient ? 9042 : c.port;
      s.seq = fromClient ? c.cseq : c.sseq;
      s.ack = fromClient ? c.sseq : c.cseq;
      s.payload = payload;
      (fromClient ? c.cseq : c.sseq) += static_cast<uint32_t>(payload.size());
      Frame f;
      f.bytes = qb::proto::pcap::testing::EthernetFor(s);
      f.sec = 1'700'000'000 + us / 1'000'000;
      f.usec = static_cast<uint32_t>(us % 1'000'000);
      us += 10;
      out.push_back(std::move(f));
    };
    for (size_t x = 0; x < kExchanges; ++x) {
      for (size_t i = 0; i < kConnections; ++i) {
        Conn& c = conns[i];
        Bytes q = Message(60 + (x % 7) * 20, 'q');
        if (x % 4 == 3) {
          const size_t third = q.size() / 3;
          const uint8_t* at = q.data();
          emit(c, true, Bytes(at, at + third));
          emit(c, true, Bytes(at + third, at + 2 * third));
          emit(c, true, Bytes(at + 2 * third, at + q.size()));
        } else {
          emit(c, true, q);
        }
        Bytes r = Message(200 + (x % 5) * 300, 'r');
        if (r.size() > 1000) {
          emit(c, false, Bytes(r.begin(), r.begin() + 700));
          emit(c, false, Bytes(r.begin() + 700, r.end()));
        } else {
          emit(c, false, r);
        }
      }
    }
    frames = out.size();
    qb::proto::pcap::testing::WritePcap(file.path(), 1, out);
  }
};

const Capture& TheCapture() {
  static Capture* c = new Capture();
  return *c;
}

// Consumer reads whole messages the way the decoder does and keeps nothing.
class Consumer final : public sn::TcpConnectionHandler {
 public:
  void OnClear() override {}
  void OnConninfo(const qb::common::MetricAgentData&) override {}
  void OnReset() override {}
  sn::DecoderResponse OnRequest(qb::runtime::WallTime, sn::TcpReader* r) override { return Read(r, req_); }
  sn::DecoderResponse OnResponse(qb::runtime::WallTime, sn::TcpReader* r) override { return Read(r, resp_); }

 private:
  sn::DecoderResponse Read(sn::TcpReader* r, sn::Offset& ofs) {
    if (r == nullptr) {
      ofs.Reset();
      return sn::DecoderResponse::kConsumed;
    }
    r->Load(ofs);
    for (;;) {
      const sn::Offset start = r->Position();
      auto len = r->ReadUnsignedInt_be(2);
      if (!len.ok()) break;
      if (!r->Seek(static_cast<int64_t>(*len), 1).err.ok()) {
        r->Load(start);
        break;
      }
    }
    if (r->RemainingBytes() > 0) {
      ofs = r->TrimAndSave();
      return sn::DecoderResponse::kKeepBuffering;
    }
    r->Clear();
    ofs.Reset();
    return sn::DecoderResponse::kConsumed;
  }
  sn::Offset req_, resp_;
};

void BM_BarePcapLoop(benchmark::State& state) {
  const Capture& cap = TheCapture();
  char err[PCAP_ERRBUF_SIZE];
  for (auto _ : state) {
    pcap_t* p = pcap_open_offline(cap.file.path().c_str(), err);
    if (p == nullptr) {
      state.SkipWithError(err);
      return;
    }
    uint64_t bytes = 0;
    pcap_loop(
        p, 0,
        [](u_char* user, const pcap_pkthdr* h, const u_char*) { *reinterpret_cast<uint64_t*>(user) += h->caplen; },
        reinterpret_cast<u_char*>(&bytes));
    pcap_close(p);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(cap.frames));
}
BENCHMARK(BM_BarePcapLoop)->Unit(benchmark::kMillisecond);

void BM_SnifferOverFile(benchmark::State& state) {
  const Capture& cap = TheCapture();
  qb::log::SetLevel(qb::log::kWarn);
  const auto mode = static_cast<sn::CapSyncMode>(state.range(0));
  for (auto _ : state) {
    auto s = sn::NewTcpDumpSniffer(cap.file.path(), "10.0.0.5:9042", {}, [] { return std::make_unique<Consumer>(); });
    if (!s.ok()) {
      state.SkipWithError(s.error().message().c_str());
      return;
    }
    (*s)->reportIncompletePayload = true;
    (*s)->syncMode = mode;
    (*s)->Run(8000);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(cap.frames));
  state.SetLabel(std::string(sn::CapSyncModeName(mode)));
}
BENCHMARK(BM_SnifferOverFile)
    ->Arg(static_cast<int64_t>(sn::CapSyncMode::kModeSync))
    ->Arg(static_cast<int64_t>(sn::CapSyncMode::kModeAuto))
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
