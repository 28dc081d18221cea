// Real client traffic: every committed capture of tests/fixtures/cql goes
// through the capture layer with the decoder's handlers, in both capture
// modes, and must give exactly the events the scripted server's record says.

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "proto/query/event_queue.h"
#include "proto/ruruz/handler.h"
#include "proto/ruruz/notation.h"
#include "proto/ruruz/prepared.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "runtime/format.h"
#include "runtime/go.h"
#include "runtime/signal.h"
#include "support/fixtures.h"
#include "support/log.h"
#include "support/tempdir.h"

namespace qb::proto::ruruz {
namespace {

namespace fs = std::filesystem;
using tcp::sniffer::CapSyncMode;

using qb::test::FixtureDir;

// Captures names the committed captures; under faults/, their rewrites into
// what real networks do to segments (retransmitted, duplicated, split,
// reordered, overlapping, across the sequence wrap), which must give the
// events of their originals; under lossy/, captures with the kernel's own
// retransmissions after random drops.
std::vector<std::string> Captures() { return qb::test::FixtureCaptures({"", "faults/", "lossy/"}); }

// The events are compared as lines of their fields, so that a difference
// names the field. A loose line leaves out what an execution takes from the
// statement cache: keyspace, text and identity.
std::string EventLine(const query::QueryEvent& e, bool withIdentity, bool loose) {
  std::string tags;
  for (const auto& t : e.Tags()) tags += "[" + t.Name + "=" + t.Value + "]";
  std::string out =
      runtime::Format("action=%s user=%q error=%q rows=%d warnings=%d ts_us=%d duration_ns=%d tags=%s", e.Action(),
                      e.User(), e.Error(), e.AffectedRows(), e.Warnings(),
                      std::chrono::duration_cast<std::chrono::microseconds>(e.Timestamp().time_since_epoch()).count(),
                      e.Duration().count(), e.Action() == "execute" ? "-" : tags);
  if (loose) return out;
  out += runtime::Format(" keyspace=%q text=%q", e.Database(), e.Text());
  if (withIdentity) out += runtime::Format(" digest=%q id=%016x verb=%s", e.Digest(), e.QueryID(), e.Verb());
  return out;
}

// Want is one expected event. `crossConn` marks an execution of a statement
// that another connection prepared: with connections on tasks of their own
// ("async"), which connection's bytes are decoded first is not fixed, so
// only its loose line is compared there.
struct Want {
  std::string strict, loose;
  bool identity = false;
  bool crossConn = false;
};

Want ExpectedEvent(const nlohmann::json& j, const std::set<std::string>& preparedHere) {
  std::string tags;
  if (j.contains("tags")) {
    for (const auto& t : j["tags"]) tags += "[" + t[0].get<std::string>() + "=" + t[1].get<std::string>() + "]";
  } else {
    tags = "-";
  }
  std::string text;
  if (j.contains("text_hex")) {
    std::string hex = j["text_hex"].get<std::string>();
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      text.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  } else {
    text = j["text"].get<std::string>();
  }
  Want w;
  w.loose = runtime::Format("action=%s user=%q error=%q rows=%d warnings=%d ts_us=%d duration_ns=%d tags=%s",
                            j["action"].get<std::string>(), j["user"].get<std::string>(), j["error"].get<std::string>(),
                            j["rows"].get<uint64_t>(), j["warnings"].get<uint32_t>(), j["timestamp_us"].get<int64_t>(),
                            j["duration_ns"].get<int64_t>(), tags);
  w.strict = w.loose + runtime::Format(" keyspace=%q text=%q", j["keyspace"].get<std::string>(), text);
  if (j.contains("digest")) {
    w.identity = true;
    w.strict += runtime::Format(" digest=%q id=%s verb=%s", j["digest"].get<std::string>(),
                                j["query_id"].get<std::string>(), j["verb"].get<std::string>());
  }
  w.crossConn =
      j["action"] == "execute" && j.contains("statement") && !preparedHere.count(j["statement"].get<std::string>());
  return w;
}

using Wanted = std::map<std::string, std::vector<Want>>;

// A capture is named by its path without the extension.
fs::path With(const fs::path& capture, const char* ext) { return capture.string() + ext; }

Wanted Expected(const fs::path& capture) {
  Wanted out;
  std::map<std::string, std::set<std::string>> prepared;
  std::ifstream in(With(capture, ".events.jsonl"));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line);
    const std::string origin = j["origin"].get<std::string>();
    if (j["action"] == "prepare" && j.contains("text")) prepared[origin].insert(j["text"].get<std::string>());
    out[origin].push_back(ExpectedEvent(j, prepared[origin]));
  }
  return out;
}

// Got is one decoded event, as a strict and a loose line.
struct Got {
  std::string strict, loose;
};
using Decoded = std::map<std::string, std::vector<Got>>;

Decoded Decode(const fs::path& capture, CapSyncMode mode, const Wanted& expected) {
  query::EventQueue events(query::kQueryEventsCapacity);
  Decoded got;
  runtime::Signal drained;
  runtime::Go("fixture-drain", [&] {
    while (auto e = events.Recv()) {
      const std::string& origin = (*e)->Origin();
      auto it = expected.find(origin);
      size_t i = got[origin].size();
      // Identity fields are only given for unknown prepared ids.
      bool identity = it != expected.end() && i < it->second.size() && it->second[i].identity;
      got[origin].push_back({EventLine(**e, identity, false), EventLine(**e, false, true)});
    }
    drained.Close();
  });
  auto s = tcp::sniffer::NewTcpDumpSniffer(With(capture, ".pcap").string(), "127.0.0.1:9042", {},
                                           connectionHandlerFactory(&events));
  EXPECT_TRUE(s.ok()) << s.error().message();
  if (s.ok()) {
    (*s)->reportIncompletePayload = true;
    (*s)->syncMode = mode;
    (*s)->Run(8000);
  }
  events.Close();
  drained.Wait();
  return got;
}

// ExpectDecodesAsRecorded decodes a capture and compares every event, and
// checks that the login password is in no event and no log line.
void ExpectDecodesAsRecorded(const fs::path& capture, CapSyncMode mode) {
  const std::string name = capture.filename().string();
  Wanted want = Expected(capture);
  ASSERT_FALSE(want.empty()) << name;
  clearPrepStmts();
  qb::test::LogFileCapture log;
  Decoded got = Decode(capture, mode, want);
  const std::string logged = log.Since();
  EXPECT_EQ(got.size(), want.size());
  size_t n = 0;
  for (const auto& [origin, lines] : got) n += lines.size();
  ::testing::Test::RecordProperty("events", static_cast<int>(n));
  for (const auto& [origin, lines] : want) {
    const auto& g = got[origin];
    for (size_t i = 0; i < std::max(lines.size(), g.size()); ++i) {
      const bool loose = mode != tcp::sniffer::CapSyncMode::kModeSync && i < lines.size() && lines[i].crossConn;
      std::string gotLine = i < g.size() ? (loose ? g[i].loose : g[i].strict) : "(missing)";
      std::string wantLine = i < lines.size() ? (loose ? lines[i].loose : lines[i].strict) : "(extra)";
      EXPECT_EQ(gotLine, wantLine) << name << " " << origin << " event " << i;
    }
  }
  // The login password is in the captures; it must be in no event and in
  // no log line, as text or as hexadecimal bytes.
  const std::string marker = "Pw-Marker-5d1f0c";
  for (const auto& [origin, events] : got) {
    for (const auto& l : events) EXPECT_EQ(l.strict.find(marker), std::string::npos) << l.strict;
  }
  EXPECT_NE(logged.find("OnRequest"), std::string::npos);
  EXPECT_EQ(logged.find(marker), std::string::npos);
  EXPECT_EQ(logged.find(HexText(marker)), std::string::npos);
}

class Fixture : public ::testing::TestWithParam<std::tuple<std::string, CapSyncMode>> {};

TEST_P(Fixture, DecodesIntoTheExpectedEvents) {
  const auto& [name, mode] = GetParam();
  ExpectDecodesAsRecorded(FixtureDir() / name, mode);
}

// Live: the real driver against the scripted server in a namespace whose
// packet filter drops a few per cent of the data segments on the input
// hook, after loopback capture has seen them, so the capture holds the
// kernel's real retransmissions (spurious ones too). The expected events
// come from the server's record. A run whose capture the generator's own
// checks refuse (tcpdump lost packets under load, or the independent decoder
// reads the retransmissions otherwise) is made again.
TEST(LossyNetwork, EveryExchangeGivesOneEventInEveryMode) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: network namespace, nftables, tcpdump";
  if (std::system("command -v nft tcpdump ip >/dev/null 2>&1") != 0 ||
      std::system("unshare --net true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs network namespaces, nft (nftables), tcpdump and ip";
  }
  if (std::system("/usr/bin/python3 -c 'import cassandra, scapy' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs Debian's python3-cassandra";
  }
  const qb::test::TempDir tmp("qb-lossy");
  const fs::path dir = fs::path(tmp.path) / "captures";
  const std::string log = tmp.path + "/make-captures.log";
  const std::string cmd = "/usr/bin/python3 " + (FixtureDir() / "make-captures").string() +
                          " --drop 3 --attempts 3 --out " + dir.string() + " lossy-v4-lz4 >" + log + " 2>&1";
  const int rc = std::system(cmd.c_str());
  std::ifstream logIn(log);
  std::stringstream made;
  made << logIn.rdbuf();
  ASSERT_EQ(rc, 0) << made.str();
  for (CapSyncMode mode : {tcp::sniffer::CapSyncMode::kModeSync, tcp::sniffer::CapSyncMode::kModeAsync,
                           tcp::sniffer::CapSyncMode::kModeAuto}) {
    SCOPED_TRACE(static_cast<int>(mode));
    ExpectDecodesAsRecorded(dir / "lossy-v4-lz4", mode);
  }
}

std::string ParamName(const ::testing::TestParamInfo<Fixture::ParamType>& info) {
  std::string n = std::get<0>(info.param) + "_" + std::string(tcp::sniffer::CapSyncModeName(std::get<1>(info.param)));
  for (char& c : n) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return n;
}

INSTANTIATE_TEST_SUITE_P(Captures, Fixture,
                         ::testing::Combine(::testing::ValuesIn(Captures()),
                                            ::testing::Values(tcp::sniffer::CapSyncMode::kModeSync,
                                                              tcp::sniffer::CapSyncMode::kModeAsync,
                                                              tcp::sniffer::CapSyncMode::kModeAuto)),
                         ParamName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Fixture);

}  // namespace
}  // namespace qb::proto::ruruz
