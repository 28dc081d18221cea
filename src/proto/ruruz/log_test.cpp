// What the decoder writes to the log: the lines that must appear once, and
// the secrets that must never appear.

#include <gtest/gtest.h>
#include <unistd.h>

#include "proto/ruruz/conn_testing.h"
#include "proto/ruruz/notation.h"
#include "support/log.h"

namespace qb::proto::ruruz {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): a test of this namespace alone
using namespace std::string_literals;

size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

TEST(DecoderLog, NewAuthenticatorClassesAreReportedOnce) {
  qb::test::LogFileCapture cap;
  for (int i = 0; i < 3; ++i) {
    Conn c;
    c.Req(Request(1, kOpStartup, U16(0)));
    c.Rsp(Response(1, kOpAuthenticate, Str("com.example.FreshAuthenticator")));
    c.Req(Request(1, kOpStartup, U16(0)));
    c.Rsp(Response(1, kOpAuthenticate, Str("org.apache.cassandra.auth.PasswordAuthenticator")));
  }
  std::string lines = cap.Since();
  EXPECT_EQ(Count(lines, "[INFO]"), 1u) << lines;
  EXPECT_EQ(Count(lines, "class=[com.example.FreshAuthenticator]"), 3u);
  EXPECT_EQ(Count(lines, "[INFO] pid[" + std::to_string(::getpid()) +
                             "] !!!!! procAuthenticate stream=1 class=[com.example.FreshAuthenticator]"),
            1u);
  EXPECT_EQ(Count(lines, "class=[org.apache.cassandra.auth.PasswordAuthenticator]"), 3u);
}

TEST(DecoderLog, AuthenticatorClassesAreEscapedCutAndBounded) {
  qb::test::LogFileCapture cap;
  Conn c;
  auto authenticate = [&c](const std::string& body) {
    c.Req(Request(1, kOpStartup, U16(0)));
    c.Rsp(Response(1, kOpAuthenticate, body));
  };
  const std::string hostile = "evil\x1b[2J\n\x01" + std::string(60000, 'A');
  authenticate(Str(hostile) + std::string(1000, '\xee'));
  std::string lines = cap.Since();
  EXPECT_NE(lines.find("class=[evil\\x1b[2J\\n\\x01AAAA"), std::string::npos) << lines.substr(0, 400);
  EXPECT_EQ(lines.find('\x1b'), std::string::npos);
  EXPECT_EQ(lines.find("AAAA]"), std::string::npos);  // cut
  const size_t info = lines.find("[INFO]");
  ASSERT_NE(info, std::string::npos);
  EXPECT_LT(lines.find('\n', info) - info, 600u);

  // Past the bound the oldest learned class is forgotten and reported again;
  // the default class never is.
  auto name = [](size_t i) { return "com.example.Auth" + std::to_string(i); };
  for (size_t i = 0; i <= kMaxKnownAuthenticators; ++i) authenticate(Str(name(i)));
  size_t before = Count(cap.Since(), "[INFO]");
  authenticate(Str(name(kMaxKnownAuthenticators)));
  authenticate(Str("org.apache.cassandra.auth.PasswordAuthenticator"));
  EXPECT_EQ(Count(cap.Since(), "[INFO]"), before);
  authenticate(Str(name(0)));
  EXPECT_EQ(Count(cap.Since(), "[INFO]"), before + 1);
}

TEST(DecoderLog, PasswordsNeverReachALogLine) {
  const std::string marker = "M4rk3rSecr3t";
  const std::string hexMarker = HexText(marker);
  qb::test::LogFileCapture cap;
  Conn c;
  c.Req(Request(1, kOpAuthResponse, LongStr("\0alice\0"s + marker)));
  c.Rsp(Response(1, kOpAuthSuccess, I32(-1)));
  c.Req(Request(2, kOpAuthResponse, LongStr("admin\0alice\0"s + marker)));
  c.Rsp(Response(2, kOpAuthChallenge, LongStr("challenge")));
  c.Req(Request(3, kOpQuery, QueryBody("CREATE ROLE r WITH PASSWORD = '" + marker + "'")));
  c.Rsp(Response(3, kOpResult, VoidBody()));
  c.Req(Request(4, kOpPrepare, PrepareBody("ALTER ROLE r WITH PASSWORD = ?")));
  c.Rsp(Response(4, kOpResult, PreparedBody("logpw", {0x0D})));
  c.Req(Request(5, kOpExecute, ExecuteBody("logpw", {marker})));
  c.Rsp(Response(5, kOpResult, VoidBody()));
  c.Req(Request(6, kOpBatch,
                U8(0) + U16(1) + U8(0) + LongStr("INSERT INTO creds (password) VALUES ('" + marker + "')") + U16(0) +
                    U16(1) + U8(0)));
  c.Rsp(Response(6, kOpResult, VoidBody()));
  auto evs = c.Taken();
  EXPECT_EQ(evs.size(), 4u);
  for (const auto& e : evs) EXPECT_EQ(e->Text().find(marker), std::string::npos) << e->Text();
  EXPECT_EQ(c.handler.user, "alice");
  std::string lines = cap.Since();
  EXPECT_NE(lines.find("user=[alice]"), std::string::npos);
  EXPECT_EQ(lines.find(marker), std::string::npos) << lines;
  EXPECT_EQ(lines.find(hexMarker), std::string::npos) << lines;
}

TEST(DecoderLog, AnUnexpectedReplyIsReportedUnderItsRequestAndStillGivesTheEvent) {
  struct Case {
    std::string request;
    std::string state;
  };
  const std::string batch = U8(0) + U16(1) + U8(0) + LongStr("INSERT INTO t (a) VALUES (1)") + U16(0) + U16(1) + U8(0);
  for (const Case& k : {Case{Request(1, kOpQuery, QueryBody("SELECT a FROM t")), "dtQuery"},
                        Case{Request(1, kOpExecute, ExecuteBody("unknown", {})), "dtExecute"},
                        Case{Request(1, kOpBatch, batch), "dtBatch"}}) {
    qb::test::LogFileCapture cap;
    Conn c;
    c.Req(k.request, At());
    c.Rsp(Response(1, kOpAuthSuccess, I32(-1)), At(std::chrono::milliseconds(2)));
    const auto evs = c.Taken();
    ASSERT_EQ(evs.size(), 1u) << k.state;
    EXPECT_EQ(evs[0]->Error(), "") << k.state;
    const std::string lines = cap.Since();
    EXPECT_EQ(Count(lines, "!!!! processResponse " + k.state + " unexpected type "), 1u) << lines;
  }
}

TEST(DecoderLog, AnUnexpectedReplyIsNamedByItsOwnTypeAndValue) {
  struct Sent {
    std::string bytes;
    std::string line;  // the line up to the type
  };
  struct Answer {
    std::string bytes;
    std::string described;  // type and value
  };
  const std::string batch = U8(0) + U16(1) + U8(0) + LongStr("INSERT INTO t (a) VALUES (1)") + U16(0) + U16(1) + U8(0);
  const Sent requests[] = {
      {Request(1, kOpQuery, QueryBody("SELECT a FROM t")), "!!!! processResponse dtQuery unexpected type "},
      {Request(1, kOpExecute, ExecuteBody("unknown", {})), "!!!! processResponse dtExecute unexpected type "},
      {Request(1, kOpBatch, batch), "!!!! processResponse dtBatch unexpected type "},
      {Request(1, kOpPrepare, PrepareBody("SELECT a FROM t WHERE b = ?")),
       "!!!! dtPrepare processResponse unexpected type "},
  };
  const Answer replies[] = {
      {Response(1, kOpAuthSuccess, I32(-1)), "ruruz.dtAuthSuccess: true"},
      {Response(1, kOpReady, ""), "<nil>: <nil>"},
      {Response(1, kOpResult, U16(0)), "<nil>: <nil>"},  // a RESULT too short to read
  };
  for (const Sent& req : requests) {
    for (const Answer& rsp : replies) {
      SCOPED_TRACE(req.line + rsp.described);
      qb::test::LogFileCapture cap;
      Conn c;
      c.Req(req.bytes);
      c.Rsp(rsp.bytes);
      const std::string lines = cap.Since();
      EXPECT_EQ(Count(lines, "] " + req.line + rsp.described + "\n"), 1u) << lines;
    }
  }
}

}  // namespace
}  // namespace qb::proto::ruruz
