// qb_cql_dump: reads a capture file through the capture layer with the
// decoder's handlers and prints one line per query event, or with --frames
// one line per frame. --log FILE writes the decoder's DEBUG lines there.
//
//   qb_cql_dump [--frames] [--async] [--log FILE] [--binding ADDR:PORT] CAPTURE

#include <cstdio>
#include <cstring>
#include <string>

#include "log/log.h"
#include "proto/query/event_queue.h"
#include "proto/ruruz/handler.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "runtime/exit.h"
#include "runtime/format.h"
#include "runtime/go.h"
#include "runtime/signal.h"

namespace {

using namespace qb::proto::ruruz;  // NOLINT(google-build-using-namespace): a tool of this namespace alone
namespace query = qb::proto::query;
namespace sniffer = qb::proto::tcp::sniffer;

void Out(const std::string& line) { std::fwrite(line.data(), 1, line.size(), stdout); }

// FrameDumper reads frames the way the decoder does and prints each one.
class FrameDumper final : public sniffer::TcpConnectionHandler {
 public:
  explicit FrameDumper(int conn) : conn_(conn) {}
  void OnClear() override {
    req_.Reset();
    rsp_.Reset();
  }
  void OnConninfo(const qb::common::MetricAgentData&) override {}
  void OnReset() override {}
  sniffer::DecoderResponse OnRequest(WallTime, sniffer::TcpReader* r) override { return Read(r, req_, true); }
  sniffer::DecoderResponse OnResponse(WallTime, sniffer::TcpReader* r) override { return Read(r, rsp_, false); }

 private:
  sniffer::DecoderResponse Read(sniffer::TcpReader* r, sniffer::Offset& at, bool isRequest) {
    if (r == nullptr) {
      at.Reset();
      return sniffer::DecoderResponse::kConsumed;
    }
    try {
      r->Load(at);
    } catch (const qb::runtime::Fault&) {
      at.Reset();
      r->Load(at);
    }
    for (;;) {
      auto f = getFrame(*r, compression_, isRequest);
      if (!f) {
        if (f.error().IsEof() && r->RemainingBytes() > 0) {
          at = r->TrimAndSave();
          return sniffer::DecoderResponse::kKeepBuffering;
        }
        if (!f.error().IsEof()) Out(qb::runtime::Format("conn=%d %s error=%q\n", conn_, Dir(isRequest), f.error()));
        break;
      }
      const cassaFrame& fr = f->frame;
      Out(qb::runtime::Format("conn=%d %s stream=%d opcode=%s flags=%02x length=%d warnings=%d\n", conn_,
                              Dir(isRequest), fr.stream, fr.opcode.String(), fr.flags, fr.body.size(), fr.warnings));
    }
    at.Reset();
    r->Clear();
    return sniffer::DecoderResponse::kConsumed;
  }
  static const char* Dir(bool isRequest) { return isRequest ? "request" : "response"; }

  int conn_;
  compressionType compression_ = compressionType::kUnknown;
  sniffer::Offset req_, rsp_;
};

std::string EventText(const qb::proto::query::QueryEvent& e) {
  return qb::runtime::Format(
      "%s id=%016x keyspace=%q user=%q origin=%s duration=%v error=%q rows=%d warnings=%d verb=%s digest=%q %s=%q\n",
      e.Action(), e.QueryID(), e.Database(), e.User(), e.Origin(), e.Duration(), e.Error(), e.AffectedRows(),
      e.Warnings(), e.Verb(), e.Digest(), e.TextIsEmpty() ? "reason" : "text",
      e.TextIsEmpty() ? e.TextEmptyReason() : e.Text());
}

[[noreturn]] void Usage() {
  std::fprintf(stderr, "usage: qb_cql_dump [--frames] [--async] [--log FILE] [--binding ADDR:PORT] CAPTURE\n");
  qb::runtime::ProcessExit(2);
}

}  // namespace

int main(int argc, char** argv) {
  bool frames = false, async = false;
  std::string logFile, binding = "127.0.0.1:9042", capture;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--frames") {
      frames = true;
    } else if (a == "--async") {
      async = true;
    } else if ((a == "--log" || a == "--binding") && i + 1 < argc) {
      (a == "--log" ? logFile : binding) = argv[++i];
    } else if (!a.empty() && a[0] != '-' && capture.empty()) {
      capture = a;
    } else {
      Usage();
    }
  }
  if (capture.empty()) Usage();
  if (!logFile.empty()) {
    if (auto st = qb::log::UseLogfile(logFile); !st.ok()) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      qb::runtime::ProcessExit(1);
    }
    qb::log::SetLevel(qb::log::kDebug);
  }
  query::EventQueue events(query::kQueryEventsCapacity, query::kQueryEventRuns);
  qb::runtime::Signal drained;
  qb::runtime::Go("dump-events", [&] {
    while (auto e = events.Recv()) Out(EventText(**e));
    drained.Close();
  });
  int conns = 0;
  sniffer::TcpConnectionHandlerFactory factory = connectionHandlerFactory(&events);
  if (frames) {
    factory = [&conns]() -> std::unique_ptr<sniffer::TcpConnectionHandler> {
      return std::make_unique<FrameDumper>(conns++);
    };
  }
  auto s = sniffer::NewTcpDumpSniffer(capture, binding, {.ipv6 = binding.find('[') != std::string::npos}, factory);
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    qb::runtime::ProcessExit(1);
  }
  (*s)->reportIncompletePayload = true;
  (*s)->syncMode = async ? sniffer::CapSyncMode::kModeAsync : sniffer::CapSyncMode::kModeSync;
  (*s)->Run(8000);
  events.Close();
  drained.Wait();
  qb::runtime::ProcessExit(0);
}
