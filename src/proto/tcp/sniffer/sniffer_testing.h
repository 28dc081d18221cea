#pragma once
// Test support for the sniffer: a recording protocol handler that behaves as
// the real decoder does towards the reassembly, over a simple framing (a
// 16-bit big-endian length, then the body); a scripted packet source; and
// builders of TCP conversations. Header-only; used by test code only.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proto/pcap/pcap_testing.h"
#include "proto/pcap/pkt/packet.h"
#include "proto/tcp/sniffer/handler.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "runtime/chan.h"
#include "runtime/signal.h"

namespace qb::proto::tcp::sniffer::testing {

using pcap::testing::Bytes;
using pcap::testing::Frame;
using pcap::testing::Segment;

// Record frames a body for the recording handler.
inline Bytes Record(const std::string& body) {
  Bytes b(body.size() + 2);
  b[0] = static_cast<uint8_t>(body.size() >> 8);
  b[1] = static_cast<uint8_t>(body.size());
  std::copy(body.begin(), body.end(), b.begin() + 2);
  return b;
}
inline Bytes Cat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// TimeText prints a capture time as milliseconds within its 1000 s, "0" for
// the zero time, so traces stay short.
inline std::string TimeText(runtime::WallTime t) {
  if (t == runtime::WallTime{}) return "0";
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return std::to_string(ms % 1'000'000);
}

// HandlerState is what one recording handler saw and made. The calls are
// locked: tests read them while a connection task adds to them.
struct HandlerState {
  std::string origin;
  Offset reqOfs, respOfs;

  void Add(std::string call) {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back(std::move(call));
  }
  // Calls: "Q@t n=5" (request, capture time, readable bytes), "Q-" (without
  // a reader), the same with "R" for responses, "C" clear, "X" reset.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> l(mu);
    return calls;
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }

 private:
  std::mutex mu;
  std::vector<std::string> calls;
};

// Handlers is shared by the handlers one factory makes: their states, the
// records they complete (origin, ">" or "<", body) and a script hook.
struct Handlers {
  std::mutex mu;
  std::vector<std::shared_ptr<HandlerState>> states;
  runtime::Chan<std::string> out{1024};
  // Called first in every OnRequest/OnResponse with a reader: may block or
  // throw; a value other than -1 replaces the answer.
  std::function<int(HandlerState&, bool isRequest)> hook;

  std::vector<std::string> Drain() {
    std::vector<std::string> v;
    for (auto r = out.TryRecv(); r.ok(); r = out.TryRecv()) v.push_back(*r.value);
    return v;
  }
  std::shared_ptr<HandlerState> State(size_t i) {
    std::lock_guard<std::mutex> l(mu);
    return i < states.size() ? states[i] : nullptr;
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(mu);
    return states.size();
  }
};

class RecordingHandler final : public TcpConnectionHandler {
 public:
  RecordingHandler(std::shared_ptr<Handlers> all, std::shared_ptr<HandlerState> st)
      : all_(std::move(all)), st_(std::move(st)) {}

  void OnClear() override { st_->Add("C"); }
  void OnConninfo(const common::MetricAgentData&) override {}
  void OnReset() override { st_->Add("X"); }
  DecoderResponse OnRequest(runtime::WallTime ts, TcpReader* r) override { return Deliver(true, ts, r); }
  DecoderResponse OnResponse(runtime::WallTime ts, TcpReader* r) override { return Deliver(false, ts, r); }

 private:
  DecoderResponse Deliver(bool isReq, runtime::WallTime ts, TcpReader* r) {
    const char* d = isReq ? "Q" : "R";
    Offset& ofs = isReq ? st_->reqOfs : st_->respOfs;
    if (r == nullptr) {
      st_->Add(std::string(d) + "-");
      ofs.Reset();
      return DecoderResponse::kConsumed;
    }
    st_->Add(std::string(d) + "@" + TimeText(ts) + " n=" + std::to_string(r->RemainingBytes()));
    if (all_->hook) {
      int forced = all_->hook(*st_, isReq);
      if (forced >= 0) return static_cast<DecoderResponse>(forced);
    }
    if (st_->origin.empty()) st_->origin = r->GetOrigin();
    r->Load(ofs);
    for (;;) {
      const Offset start = r->Position();
      auto len = r->ReadUnsignedInt_be(2);
      if (!len.ok()) break;
      std::string body(*len, '\0');
      if (!r->Read({reinterpret_cast<uint8_t*>(body.data()), body.size()}).err.ok()) {
        r->Load(start);
        break;
      }
      all_->out.Send(st_->origin + (isReq ? " > " : " < ") + body);
    }
    if (r->RemainingBytes() > 0) {
      ofs = r->TrimAndSave();
      return DecoderResponse::kKeepBuffering;
    }
    r->Clear();
    ofs.Reset();
    return DecoderResponse::kConsumed;
  }

  std::shared_ptr<Handlers> all_;
  std::shared_ptr<HandlerState> st_;
};

// Factory makes recording handlers that share `all`; it takes only the
// handlers' own lock, never one the capture holds.
inline TcpConnectionHandlerFactory Factory(const std::shared_ptr<Handlers>& all) {
  return [all]() -> std::unique_ptr<TcpConnectionHandler> {
    auto st = std::make_shared<HandlerState>();
    {
      std::lock_guard<std::mutex> l(all->mu);
      all->states.push_back(st);
    }
    return std::make_unique<RecordingHandler>(all, st);
  };
}

// Conversation builds the segments of one client connection, keeping both
// sides' sequence numbers.
struct Conversation {
  std::string client = "10.0.0.1";
  std::string server = "10.0.0.5";
  uint16_t cport = 52000;
  uint16_t sport = 9042;
  uint32_t cseq = 1000;
  uint32_t sseq = 5000;

  Segment FromClient(const Bytes& payload, uint16_t flags = 0x018) {
    Segment s;
    s.src = client, s.dst = server, s.sport = cport, s.dport = sport;
    s.seq = cseq, s.ack = sseq, s.flags = flags, s.payload = payload;
    cseq += static_cast<uint32_t>(payload.size()) + ((flags & 0x003) ? 1 : 0);
    return s;
  }
  Segment FromServer(const Bytes& payload, uint16_t flags = 0x018) {
    Segment s;
    s.src = server, s.dst = client, s.sport = sport, s.dport = cport;
    s.seq = sseq, s.ack = cseq, s.flags = flags, s.payload = payload;
    sseq += static_cast<uint32_t>(payload.size()) + ((flags & 0x003) ? 1 : 0);
    return s;
  }
  std::vector<Segment> Handshake() {
    Segment syn = FromClient({}, 0x002);
    syn.ack = 0;
    return {syn, FromServer({}, 0x012), FromClient({}, 0x010)};
  }
};

// Frames turns segments into Ethernet frames 1 ms apart from `startMs`.
inline std::vector<Frame> Frames(const std::vector<Segment>& segs, int64_t startMs = 0) {
  std::vector<Frame> out;
  int64_t ms = startMs;
  for (const Segment& s : segs) {
    Frame f;
    f.bytes = pcap::testing::EthernetFor(s);
    f.sec = 1'700'000'000 + ms / 1000;
    f.usec = static_cast<uint32_t>(ms % 1000) * 1000;
    out.push_back(std::move(f));
    ++ms;
  }
  return out;
}

// ScriptedGenerator feeds decoded frames to the capture loop like the real
// binding (one reused record whose payload is a view), optionally running a
// step before a frame, and optionally staying open, like a live capture,
// until BreakLoop.
class ScriptedGenerator final : public TcpPacketGenerator {
 public:
  struct Shared {
    runtime::Signal broken;
    std::atomic<bool> closed{false};
    std::vector<std::string> filters;
    std::string filterError;  // refuse filters containing "ip proto \tcp" with this
    int32_t dlt = 1;
    // Frames handed on between two batch ends of the loop.
    size_t framesPerBatch = 1;
  };
  struct Step {
    Frame frame;
    std::function<void()> before;
  };

  ScriptedGenerator(std::vector<Step> steps, bool holdOpen, std::shared_ptr<Shared> sh)
      : steps_(std::move(steps)), holdOpen_(holdOpen), sh_(std::move(sh)) {}

  void BreakLoop() override { sh_->broken.Close(); }
  void Close() override { sh_->closed = true; }
  int32_t Datalink() override { return sh_->dlt; }
  runtime::Result<pcap::pkt::TcpPacket> GetPacket() override { return runtime::Error::Eof(); }
  runtime::Result<pcap::stat::Stat> GetStats() override { return pcap::stat::Stat{}; }
  void LoopWithCallback(int32_t count, pcap::LoopCallback cb) override { LoopWithCallbackAllocless(count, cb, {}); }
  // By default every frame is a batch of its own, so a step's `before` sees
  // every earlier frame handed on.
  void LoopWithCallbackAllocless(int32_t, pcap::LoopCallback cb, const pcap::BatchEnd& batchEnd) override {
    auto endBatch = [&] {
      if (batchEnd) batchEnd();
    };
    pcap::pkt::TcpPacket p;
    size_t inBatch = 0;
    for (Step& s : steps_) {
      if (sh_->broken.IsClosed()) return;
      if (s.before) s.before();
      pcap::pkt::FrameHeader h{s.frame.sec, s.frame.usec, static_cast<uint32_t>(s.frame.bytes.size()),
                               static_cast<uint32_t>(s.frame.bytes.size())};
      if (pcap::pkt::NewPacketAllocless(h, s.frame.bytes.data(), sh_->dlt, p) != pcap::pkt::PktDecodeStatus::kOk)
        continue;
      const bool stop = cb(p);
      if (++inBatch == sh_->framesPerBatch || stop) {
        endBatch();
        inBatch = 0;
      }
      if (stop) return;
    }
    endBatch();
    if (holdOpen_) sh_->broken.Wait();
  }
  runtime::Result<uint32_t> Setfilter(const std::string& filter) override {
    sh_->filters.push_back(filter);
    if (!sh_->filterError.empty() && filter.find("ip proto \\tcp") != std::string::npos) {
      return pcap::FilterError(sh_->filterError);
    }
    return 7u;
  }

 private:
  std::vector<Step> steps_;
  bool holdOpen_;
  std::shared_ptr<Shared> sh_;
};

inline std::vector<ScriptedGenerator::Step> Steps(const std::vector<Frame>& frames) {
  std::vector<ScriptedGenerator::Step> s;
  s.reserve(frames.size());
  for (const Frame& f : frames) s.push_back({f, {}});
  return s;
}

// Device makes a device for scripted sniffers.
inline Netdevice Device(const std::string& name, const std::vector<std::string>& binds) {
  Netdevice d;
  d.Name = name;
  for (const std::string& b : binds) {
    xnet::HostPort hp = xnet::SplitHostAndPort(b);
    d.Binds.push_back({xnet::GetIP(hp.host), hp.port});
  }
  return d;
}

// Events drains a connection-event queue.
inline std::vector<int> Events(runtime::Chan<ConnectionState>& ch) {
  std::vector<int> v;
  for (auto r = ch.TryRecv(); r.ok(); r = ch.TryRecv()) v.push_back(static_cast<int>(*r.value));
  return v;
}

}  // namespace qb::proto::tcp::sniffer::testing
