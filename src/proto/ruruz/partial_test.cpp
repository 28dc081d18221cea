// RESULT bodies decompressed only as far as their reader reads: every
// exchange gives the events that the whole body gives, whether the reader
// found what it reads in the first part or needed the rest.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/ruruz/conn_testing.h"
#include "proto/ruruz/frame.h"
#include "proto/ruruz/messages.h"
#include "runtime/format.h"
#include "runtime/go.h"
#include "runtime/signal.h"

namespace qb::proto::ruruz {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): a test of this namespace alone
using std::chrono::milliseconds;

// Rows of a result: bytes the decoder never reads, far beyond the first part.
const std::string& PageOfRowBytes() {
  static const std::string rows = [] {
    std::string r;
    for (int i = 0; r.size() < (size_t{1} << 20); ++i) r += Str("row " + std::to_string(i));
    return r;
  }();
  return rows;
}

// RowsWithName is a Rows result with a global table spec of ks1 and one
// column whose name is `nameLength` bytes long, then `rows` as rows_count.
std::string RowsWithName(size_t nameLength, int32_t rows) {
  return I32(2) + I32(0x01) + I32(1) + Str("ks1") + Str("t") + Str(std::string(nameLength, 'n')) + U16(0x0009) +
         I32(rows);
}

// The length of RowsWithName's body up to the end of rows_count.
size_t RowsHeadLength(size_t nameLength) { return 4 + 4 + 4 + 5 + 3 + 2 + nameLength + 2 + 4; }

// PartialEventsText is what an exchange's events say.
std::string PartialEventsText(const std::vector<query::QueryEventPtr>& events) {
  std::string out;
  for (const auto& e : events) {
    out += runtime::Format("%s keyspace=%q rows=%d warnings=%d error=%q duration=%v\n", e->Action(), e->Database(),
                           e->AffectedRows(), e->Warnings(), e->Error(), e->Duration());
  }
  return out;
}

// ExchangeAnsweredBy runs a QUERY answered by `result` (a RESULT body with what
// precedes it under `flags`), then a second QUERY answered by Void that
// shows the connection's keyspace; compressed or not.
std::string ExchangeAnsweredBy(const std::string& result, uint8_t flags, bool lz4) {
  Conn c;
  auto body = [&](const std::string& b) { return lz4 ? Lz4Body(b) : b; };
  const uint8_t packed = lz4 ? kFlagCompressed : 0;
  c.Req(Request(1, kOpQuery, body(QueryBody("SELECT a FROM t")), packed));
  c.Rsp(Response(1, kOpResult, body(result), packed | flags), At(milliseconds(2)));
  c.Req(Request(2, kOpQuery, body(QueryBody("SELECT b FROM t")), packed), At(milliseconds(3)));
  c.Rsp(Response(2, kOpResult, body(VoidBody()), packed), At(milliseconds(4)));
  return PartialEventsText(c.Taken());
}

TEST(PartialBody, AResultGivesTheEventsOfItsWholeBody) {
  const size_t first = kFirstPartBytes;
  // A name that puts the end of rows_count exactly at the end of the first
  // part, and one byte beyond it.
  const size_t exact = first - RowsHeadLength(0);
  std::string manyColumns = I32(2) + I32(0) + I32(3000);
  for (int i = 0; i < 3000; ++i) manyColumns += Str("ks2") + Str("t") + Str("column_" + std::to_string(i)) + U16(9);
  manyColumns += I32(11);
  const std::string tracing(16, 't');
  std::string manyWarnings = U16(3000);
  for (int i = 0; i < 3000; ++i) manyWarnings += Str("warning number " + std::to_string(i) + std::string(20, 'w'));
  const std::string keyspaceAtTheEdge(first - 4 - 2, 'k');
  struct Case {
    const char* name;
    std::string result;
    uint8_t flags;
    bool partial;      // the frame's body after getFrame
    bool onFirstPart;  // its reading stands without the rest
  };
  const Case cases[] = {
      {"rows read in the first part", RowsWithName(10, 3) + PageOfRowBytes(), 0, true, true},
      {"rows_count ends where the first part ends", RowsWithName(exact, 4) + PageOfRowBytes(), 0, true, true},
      {"rows_count one byte beyond the first part", RowsWithName(exact + 1, 5) + PageOfRowBytes(), 0, true, false},
      {"column specs beyond the first part", manyColumns + PageOfRowBytes(), 0, true, false},
      {"no metadata", RowsNoMetadata(7, 3) + PageOfRowBytes(), 0, true, true},
      {"tracing id and warnings first", tracing + U16(1) + Str("w") + RowsWithName(10, 6) + PageOfRowBytes(),
       kFlagTracing | kFlagWarning, true, true},
      {"warnings beyond the first part", manyWarnings + RowsWithName(10, 8) + PageOfRowBytes(), kFlagWarning, false,
       true},
      {"a failing reading fails on the whole body too", I32(2) + I32(0) + I32(0) + I32(9) + PageOfRowBytes(), 0, true,
       false},
      // Set_keyspace must end with its keyspace: the first part alone would
      // take these bytes as one.
      {"set keyspace with bytes after the first part", I32(3) + Str(keyspaceAtTheEdge) + "more", 0, true, false},
      {"set keyspace longer than the first part", I32(3) + Str(std::string(65535, 'k')), 0, true, false},
      {"prepared with long result metadata", PreparedBody("p1", {9, 13}) + PageOfRowBytes(), 0, true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Stream s;
    s.Add(Response(1, kOpResult, Lz4Body(k.result), kFlagCompressed | k.flags), At());
    auto reader = s.Reader();
    compressionType compression = compressionType::kLz4;
    FrameResult fr;
    ASSERT_TRUE(getFrame(reader, compression, false, fr).ok());
    EXPECT_EQ(fr.frame.partial, k.partial);
    if (k.partial) {
      EXPECT_EQ(fr.frame.body.size(), first - (k.flags & kFlagTracing ? 16 + 2 + 3 : 0));
      EXPECT_EQ(readOnFirstPart(procResult(fr.frame)), k.onFirstPart);
    }
    const Reply onFirst = procResult(fr.frame);
    ASSERT_TRUE(wholeBody(fr).ok());
    EXPECT_FALSE(fr.frame.partial);
    const Reply whole = procResult(fr.frame);
    if (k.onFirstPart) {
      EXPECT_EQ(ReplyText(onFirst), ReplyText(whole));
    }
    trimFrame(fr);
    EXPECT_EQ(ExchangeAnsweredBy(k.result, k.flags, true), ExchangeAnsweredBy(k.result, k.flags, false));
  }
}

TEST(PartialBody, AFirstPartThatIsWholeIsNoPartialBody) {
  for (size_t length : {kFirstPartBytes - 1, kFirstPartBytes}) {
    const std::string result = RowsWithName(10, 2) + std::string(length - RowsHeadLength(10), 'r');
    Stream s;
    s.Add(Response(1, kOpResult, Lz4Body(result), kFlagCompressed), At());
    auto reader = s.Reader();
    compressionType compression = compressionType::kUnknown;
    FrameResult fr;
    ASSERT_TRUE(getFrame(reader, compression, false, fr).ok()) << length;
    EXPECT_FALSE(fr.frame.partial) << length;
    EXPECT_EQ(fr.frame.body, result) << length;
    EXPECT_EQ(compression, compressionType::kLz4);
  }
}

// A block whose end is corrupt passes while only its first part is read;
// once its reader needs the rest, the frame fails as a whole reading fails,
// and the connection abandons the bytes after it.
TEST(PartialBody, ACorruptRestFailsTheFrameWhenItIsRead) {
  std::string packed = Lz4Body(RowsWithName(kFirstPartBytes, 3) + PageOfRowBytes());
  packed.resize(packed.size() - 40);
  Conn c;
  c.Req(Request(1, kOpQuery, Lz4Body(QueryBody("SELECT a FROM t")), kFlagCompressed));
  c.Req(Request(2, kOpQuery, Lz4Body(QueryBody("SELECT b FROM t")), kFlagCompressed));
  c.Rsp(Response(1, kOpResult, packed, kFlagCompressed) + Response(2, kOpResult, Lz4Body(VoidBody()), kFlagCompressed),
        At(milliseconds(2)));
  EXPECT_TRUE(c.Taken().empty());
  EXPECT_EQ(c.Pending(), 2u);
}

// Bodies beyond the first part hold a slot of LargeBodies() until their
// frame is trimmed: while every slot is held, the next large body waits.
TEST(PartialBody, LargeBodiesWaitForASlot) {
  const std::string query = Request(1, kOpQuery, Lz4Body(QueryBody(std::string(1 << 20, 'q'))), kFlagCompressed);
  auto read = [&](FrameResult& fr) {
    Stream s;
    s.Add(query, At());
    auto reader = s.Reader();
    compressionType compression = compressionType::kLz4;
    return getFrame(reader, compression, true, fr).ok();
  };
  std::vector<FrameResult> held(kLargeBodiesAtOnce);
  for (FrameResult& fr : held) ASSERT_TRUE(read(fr));
  runtime::Signal done;
  bool ok = false;
  runtime::Go("large body", [&] {
    FrameResult fr;
    ok = read(fr);
    done.Close();
  });
  EXPECT_FALSE(done.WaitUntil(runtime::SystemClock().Mono() + milliseconds(100)));
  trimFrame(held.front());
  ASSERT_TRUE(done.WaitUntil(runtime::SystemClock().Mono() + std::chrono::seconds(20)));
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace qb::proto::ruruz
