#include "proto/tcp/sniffer/reader.h"

#include <gtest/gtest.h>

#include <vector>

#include "proto/tcp/sniffer/stream.h"
#include "runtime/fault.h"

namespace qb::proto::tcp::sniffer {
namespace {

using pcap::pkt::TcpPacket;
using runtime::WallTime;

struct Seg {
  uint32_t seq;
  std::vector<uint8_t> bytes;
  uint32_t ack = 77;
};

// Bytes 0, 1, 2, ... so that a read shows where it came from.
std::vector<uint8_t> Counting(uint8_t from, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(from + i);
  return v;
}

tcpStream Stream(const std::vector<Seg>& segs) {
  tcpStream s;
  int64_t t = 1;
  for (const Seg& g : segs) {
    TcpPacket p;
    p.Seq = g.seq;
    p.AckSeq = g.ack;
    p.SrcAddr0 = 0x0302010A;  // 10.1.2.3
    p.Source = 51000;
    p.Timestamp = WallTime(std::chrono::seconds(t++));
    p.SetOwnedPayload(g.bytes);
    s.packets.push_back(std::move(p));
  }
  return s;
}

std::string Fault(const std::function<void()>& f) {
  try {
    f();
  } catch (const runtime::Fault& e) {
    return e.message();
  }
  return "";
}

TEST(TcpReaderTest, ReadStopsOnThePacketItEndsIn) {
  tcpStream s = Stream({{1000, Counting(0, 10)}, {1010, Counting(10, 5)}});
  TcpReader r(s);
  EXPECT_EQ(r.RemainingBytes(), 15u);
  std::vector<uint8_t> buf(12);
  ReadCount c = r.Read(buf);
  EXPECT_EQ(c.n, 12);
  EXPECT_TRUE(c.err.ok());
  EXPECT_EQ(buf, Counting(0, 12));
  EXPECT_EQ(r.Position(), (Offset{1, 2}));

  TcpReader r2(s);
  std::vector<uint8_t> ten(10);
  EXPECT_EQ(r2.Read(ten).n, 10);
  EXPECT_EQ(r2.Position(), (Offset{0, 10}));
  EXPECT_EQ(r2.GetTimestamp(), s.packets[1].Timestamp);  // next byte is in packet 1
  EXPECT_EQ(*r2.ReadByte(), 10);
  EXPECT_EQ(r2.Position(), (Offset{1, 1}));
}

TEST(TcpReaderTest, AnAcknowledgementThatMovedOnDoesNotEndTheBytes) {
  // The sender received more from its peer between the two segments.
  tcpStream s = Stream({{1000, Counting(0, 10)}, {1010, Counting(10, 5), 78}, {1015, Counting(15, 3), 90}});
  TcpReader r(s);
  EXPECT_EQ(r.PayloadStats().readablePkts, 3u);
  EXPECT_EQ(r.RemainingBytes(), 18u);
  std::vector<uint8_t> buf(18);
  EXPECT_EQ(r.Read(buf).n, 18);
  EXPECT_EQ(buf, Counting(0, 18));
}

TEST(TcpReaderTest, ReadingNeverCrossesAGapAndFailedReadsStayPut) {
  struct Case {
    const char* name;
    std::vector<Seg> segs;
    uint32_t readable;
  };
  const Case cases[] = {
      {"gap", {{1000, Counting(0, 10)}, {1020, Counting(10, 5)}}, 10},
      {"older ack", {{1000, Counting(0, 10)}, {1010, Counting(10, 5), 76}}, 10},
      {"overlap", {{1000, Counting(0, 10)}, {1005, Counting(10, 10)}}, 10},
      {"repeat", {{1000, Counting(0, 10)}, {1000, Counting(10, 10)}}, 10},
      {"wrap", {{0xFFFFFFFB, Counting(0, 5)}, {0, Counting(5, 5)}}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tcpStream s = Stream(c.segs);
    TcpReader r(s);
    EXPECT_EQ(r.RemainingBytes(), c.readable);
    std::vector<uint8_t> buf(c.readable + 2);
    ReadCount rc = r.Read(buf);
    EXPECT_EQ(rc.n, c.readable);
    EXPECT_TRUE(rc.err.error().IsEof());
    EXPECT_EQ(r.Position(), (Offset{0, 0}));
    buf.resize(c.readable);
    EXPECT_EQ(buf, Counting(0, c.readable));
  }
}

TEST(TcpReaderTest, PayloadStatsCountsTheReadableRun) {
  tcpStream s = Stream({{1000, Counting(0, 10)}, {1010, Counting(0, 5)}, {1100, Counting(0, 3)}});
  TcpReader r(s);
  PayloadCounts c = r.PayloadStats();
  EXPECT_EQ(c.unread, 3u);
  EXPECT_EQ(c.readablePkts, 2u);
  EXPECT_EQ(c.readableBytes, 15u);
  std::vector<uint8_t> ten(10);
  ASSERT_EQ(r.Read(ten).n, 10);
  c = r.PayloadStats();  // packet 0 is used up
  EXPECT_EQ(c.unread, 2u);
  EXPECT_EQ(c.readablePkts, 1u);
  EXPECT_EQ(c.readableBytes, 5u);
  tcpStream empty;
  EXPECT_EQ(TcpReader(empty).PayloadStats().unread, 0u);
}

TEST(TcpReaderTest, RemainingBytesAgreeWithTheWalkFromEveryPosition) {
  // The last packet answers without the walk; a contiguous run and a packet
  // behind a gap do not.
  const std::vector<std::vector<Seg>> lists = {
      {{1000, Counting(0, 4)}},
      {{1000, Counting(0, 4)}, {1004, Counting(4, 3)}},
      {{1000, Counting(0, 4)}, {1004, Counting(4, 3)}, {1100, Counting(0, 2)}},
  };
  for (const std::vector<Seg>& segs : lists) {
    tcpStream s = Stream(segs);
    for (uint32_t ix = 0; ix < s.packets.size(); ++ix) {
      for (uint32_t off = 0; off <= s.packets[ix].Payload.size(); ++off) {
        SCOPED_TRACE(testing::Message() << segs.size() << " packets, at " << ix << "/" << off);
        TcpReader r(s);
        r.Load(ix, off);
        EXPECT_EQ(r.RemainingBytes(), r.PayloadStats().readableBytes);
      }
    }
    TcpReader end(s);
    end.Load(static_cast<uint32_t>(s.packets.size()), 0);
    EXPECT_EQ(end.RemainingBytes(), 0u);
  }
  tcpStream empty;
  EXPECT_EQ(TcpReader(empty).RemainingBytes(), 0u);
}

TEST(TcpReaderTest, TrimAndSaveThenLoad) {
  tcpStream s = Stream({{1000, Counting(0, 10)}, {1010, Counting(10, 5)}, {1015, Counting(15, 5)}});
  {
    TcpReader r(s);
    std::vector<uint8_t> ten(10);
    ASSERT_EQ(r.Read(ten).n, 10);
    EXPECT_EQ(r.TrimAndSave(), (Offset{0, 10}));  // the used-up packet stays
    EXPECT_EQ(s.packets.size(), 3u);
    EXPECT_EQ(*r.ReadByte(), 10);
    EXPECT_EQ(*r.ReadByte(), 11);
    EXPECT_EQ(r.TrimAndSave(), (Offset{0, 2}));
    EXPECT_EQ(s.packets.size(), 2u);
    EXPECT_EQ(s.packets[0].Seq, 1010u);
  }
  TcpReader r(s);
  r.Load(Offset{0, 2});
  EXPECT_EQ(*r.ReadByte(), 12);
  r.Load(2, 0);  // the end of the list
  EXPECT_TRUE(r.ReadByte().error().IsEof());
  EXPECT_EQ(Fault([&] { r.Load(2, 1); }), "validateStream ix=2 > len(packets)=2 ; ofs=1");
  EXPECT_EQ(Fault([&] { r.Load(3, 0); }), "validateStream ix=3 > len(packets)=2 ; ofs=0");
  EXPECT_EQ(Fault([&] { r.Load(0, 6); }), "validateStream ix=0 len(packets)=2 ; ofs=6 > len(payload)=5");
  r.Load(0, 5);  // the end of a packet is a valid place
  r.Clear();
  EXPECT_TRUE(s.packets.empty());
  EXPECT_EQ(r.Position(), (Offset{0, 0}));
}

// The sequence number of the position names the same byte before and after a
// trim, across the wrap of the number space, and at the end of the list.
TEST(TcpReaderTest, SeqNamesTheByteAtThePosition) {
  tcpStream s = Stream({{0xFFFFFFFA, Counting(0, 10)}, {4, Counting(10, 5)}});
  TcpReader r(s);
  EXPECT_EQ(r.GetSeq(), 0xFFFFFFFAu);
  ASSERT_TRUE(r.Seek(10, 1).err.ok());
  EXPECT_EQ(r.Position(), (Offset{0, 10}));
  EXPECT_EQ(r.GetSeq(), 4u);  // the end of packet 0 is the start of packet 1
  ASSERT_TRUE(r.Seek(2, 1).err.ok());
  EXPECT_EQ(r.GetSeq(), 6u);
  EXPECT_EQ(r.TrimAndSave(), (Offset{0, 2}));
  EXPECT_EQ(r.GetSeq(), 6u);
  r.Load(1, 0);
  EXPECT_EQ(r.GetSeq(), 9u);
}

TEST(TcpReaderTest, Integers) {
  tcpStream s = Stream({{1, {0x00, 0x00}}, {3, {0x01, 0x02}}});
  TcpReader r(s);
  EXPECT_EQ(*r.ReadUnsignedInt_be(4), 258u);
  EXPECT_TRUE(r.ReadUnsignedInt_le(1).error().IsEof());
  r.Load(1, 0);
  EXPECT_EQ(*r.ReadUnsignedInt_le(2), 513u);
  r.Load(0, 1);
  EXPECT_TRUE(r.ReadUnsignedInt_be(4).error().IsEof());  // three bytes left
  EXPECT_EQ(r.Position(), (Offset{0, 1}));
  EXPECT_EQ(*r.ReadUnsignedInt_le(0), 0u);

  tcpStream nine = Stream({{1, Counting(1, 9)}});
  TcpReader r9(nine);
  EXPECT_EQ(Fault([&] { (void)r9.ReadUnsignedInt_be(9); }), "length?");
  TcpReader r9le(nine);
  EXPECT_EQ(*r9le.ReadUnsignedInt_le(9), 0x0807060504030201u);  // the ninth byte shifts out

  tcpStream empty;
  TcpReader re(empty);
  EXPECT_TRUE(re.ReadUnsignedInt_le(0).error().IsEof());
  std::vector<uint8_t> none;
  EXPECT_TRUE(re.Read(none).err.ok());
  EXPECT_TRUE(re.ReadByte().error().IsEof());
  EXPECT_EQ(re.GetTimestamp(), WallTime{});
}

TEST(TcpReaderTest, Seek) {
  tcpStream s = Stream({{1000, Counting(0, 3)}});
  TcpReader r(s);
  ReadCount c = r.Seek(5, 0);
  EXPECT_EQ(c.n, 3);
  EXPECT_TRUE(c.err.error().IsEof());
  EXPECT_EQ(r.Position(), (Offset{0, 0}));
  EXPECT_TRUE(r.Seek(2, 0).err.ok());
  EXPECT_TRUE(r.Seek(1, 1).err.ok());
  EXPECT_EQ(r.Position(), (Offset{0, 3}));
  EXPECT_EQ(r.GetTimestamp(), WallTime{});  // end of the last packet
  EXPECT_EQ(r.Seek(1, 2).n, 0);
  EXPECT_TRUE(r.Seek(1, 2).err.error().IsEof());
  EXPECT_TRUE(r.Seek(-1, 0).err.error().IsEof());
  EXPECT_EQ(r.Position(), (Offset{0, 0}));
}

TEST(TcpReaderTest, OriginIsTheFirstPacketsSource) {
  tcpStream s = Stream({{1000, Counting(0, 3)}});
  TcpReader r(s);
  r.Seek(3, 0);
  EXPECT_EQ(r.GetOrigin(), "10.1.2.3:51000");
}

}  // namespace
}  // namespace qb::proto::tcp::sniffer
