// Real client traffic: every committed capture of tests/fixtures/cql goes
// through the capture layer with the decoder's handlers, in both capture
// modes, and must give exactly the events the scripted server's record says.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "proto/ruruz/handler.h"
#include "proto/ruruz/notation.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "runtime/format.h"
#include "runtime/go.h"
#include "runtime/signal.h"

namespace qb::proto::ruruz {
namespace {

namespace fs = std::filesystem;
using tcp::sniffer::CapSyncMode;

fs::path FixtureDir() {
  const char* src = std::getenv("QB_SOURCE_DIR");
  return fs::path(src ? src : ".") / "tests" / "fixtures" / "cql";
}

std::vector<std::string> Captures() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(FixtureDir(), ec)) {
    if (e.path().extension() == ".pcap") names.push_back(e.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// EventLine is an event in the expected file's terms, one line of text per
// field so that a difference shows which field.
std::string EventLine(const query::QueryEvent& e, bool withIdentity) {
  std::string tags;
  for (const auto& t : e.Tags()) tags += "[" + t.Name + "=" + t.Value + "]";
  std::string out = runtime::Format(
      "action=%s keyspace=%q user=%q error=%q rows=%d warnings=%d ts_us=%d duration_ns=%d tags=%s text=%q",
      e.Action(), e.Database(), e.User(), e.Error(), e.AffectedRows(), e.Warnings(),
      std::chrono::duration_cast<std::chrono::microseconds>(e.Timestamp().time_since_epoch()).count(),
      e.Duration().count(), e.Action() == "execute" ? "-" : tags, e.Text());
  if (withIdentity) out += runtime::Format(" digest=%q id=%016x verb=%s", e.Digest(), e.QueryID(), e.Verb());
  return out;
}

std::string ExpectedLine(const nlohmann::json& j) {
  std::string tags;
  if (j.contains("tags")) {
    for (const auto& t : j["tags"]) tags += "[" + t[0].get<std::string>() + "=" + t[1].get<std::string>() + "]";
  } else {
    tags = "-";
  }
  std::string text;
  if (j.contains("text_hex")) {
    std::string hex = j["text_hex"].get<std::string>();
    for (size_t i = 0; i + 1 < hex.size(); i += 2) text.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  } else {
    text = j["text"].get<std::string>();
  }
  std::string out = runtime::Format(
      "action=%s keyspace=%q user=%q error=%q rows=%d warnings=%d ts_us=%d duration_ns=%d tags=%s text=%q",
      j["action"].get<std::string>(), j["keyspace"].get<std::string>(), j["user"].get<std::string>(),
      j["error"].get<std::string>(), j["rows"].get<uint64_t>(), j["warnings"].get<uint32_t>(),
      j["timestamp_us"].get<int64_t>(), j["duration_ns"].get<int64_t>(), tags, text);
  if (j.contains("digest")) {
    out += runtime::Format(" digest=%q id=%s verb=%s", j["digest"].get<std::string>(),
                           j["query_id"].get<std::string>(), j["verb"].get<std::string>());
  }
  return out;
}

using PerOrigin = std::map<std::string, std::vector<std::string>>;

PerOrigin Expected(const std::string& name) {
  PerOrigin out;
  std::ifstream in(FixtureDir() / (name + ".events.jsonl"));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line);
    out[j["origin"].get<std::string>()].push_back(ExpectedLine(j));
  }
  return out;
}

PerOrigin Decode(const std::string& name, CapSyncMode mode, const PerOrigin& expected) {
  EventQueue events(kQueryEventsCapacity);
  PerOrigin got;
  runtime::Signal drained;
  runtime::Go("fixture-drain", [&] {
    while (auto e = events.Recv()) {
      auto line = EventLine(**e, false);
      const auto& want = expected.count((*e)->Origin()) ? expected.at((*e)->Origin()) : std::vector<std::string>{};
      size_t i = got[(*e)->Origin()].size();
      // Identity fields are only given for unknown prepared ids.
      if (i < want.size() && want[i].find(" digest=") != std::string::npos) line = EventLine(**e, true);
      got[(*e)->Origin()].push_back(std::move(line));
    }
    drained.Close();
  });
  auto s = tcp::sniffer::NewTcpDumpSniffer((FixtureDir() / (name + ".pcap")).string(), "127.0.0.1:9042", false, 0,
                                           0, true, 0, connectionHandlerFactory(&events));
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

class Fixture : public ::testing::TestWithParam<std::tuple<std::string, CapSyncMode>> {};

TEST_P(Fixture, DecodesIntoTheExpectedEvents) {
  const auto& [name, mode] = GetParam();
  PerOrigin want = Expected(name);
  ASSERT_FALSE(want.empty()) << name;
  PerOrigin got = Decode(name, mode, want);
  EXPECT_EQ(got.size(), want.size());
  size_t n = 0;
  for (const auto& [origin, lines] : got) n += lines.size();
  RecordProperty("events", static_cast<int>(n));
  for (const auto& [origin, lines] : want) {
    const auto& g = got[origin];
    for (size_t i = 0; i < std::max(lines.size(), g.size()); ++i) {
      EXPECT_EQ(i < g.size() ? g[i] : "(missing)", i < lines.size() ? lines[i] : "(extra)")
          << name << " " << origin << " event " << i;
    }
  }
  // The login password is in the captures; it must be in no event.
  for (const auto& [origin, lines] : got) {
    for (const auto& l : lines) EXPECT_EQ(l.find("Pw-Marker-5d1f0c"), std::string::npos) << l;
  }
}

std::string ParamName(const ::testing::TestParamInfo<Fixture::ParamType>& info) {
  std::string n = std::get<0>(info.param) + (std::get<1>(info.param) == tcp::sniffer::kModeSync ? "_sync" : "_async");
  for (char& c : n) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return n;
}

INSTANTIATE_TEST_SUITE_P(Captures, Fixture,
                         ::testing::Combine(::testing::ValuesIn(Captures()),
                                            ::testing::Values(tcp::sniffer::kModeSync, tcp::sniffer::kModeAsync)),
                         ParamName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Fixture);

}  // namespace
}  // namespace qb::proto::ruruz
