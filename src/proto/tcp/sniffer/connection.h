#pragma once
// tcpConnection: the reassembly state of one client connection. Each direction
// keeps its segments in sequence order; the rules below decide when gathered
// bytes go to the connection's protocol handler and when the handler is told
// of direction changes, losses and restarts.

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "proto/pcap/pkt/packet.h"
#include "proto/tcp/sniffer/handler.h"
#include "proto/tcp/sniffer/stream.h"
#include "runtime/chan.h"
#include "runtime/clock.h"
#include "runtime/pool.h"

namespace qb::proto::tcp::sniffer {

class TcpConnectionSniffer;

// tcpConnectionKey names a client endpoint: address value << 16 | port.
using tcpConnectionKey = uint64_t;

// SetStreamLengthLimit sets the most packets kept per direction (0: no limit).
// A negative value counts as 0: as a limit it would discard every message
// that takes more than one segment.
void SetStreamLengthLimit(int64_t limit);
int64_t StreamLengthLimit();

// partialSendStatus is the result of sendPartialPayload.
enum class partialSendStatus : uint8_t {
  kWaiting = 0,  // nothing consumed: the data is left to wait for more
  kSome = 1,     // data was delivered and some remains
  kEmpty = 2,    // the direction's list is empty
};

// SyncStatus is where a connection's reassembly runs and whether it still
// takes packets; packets reach pushPacket only in kSync and kAsync.
enum class SyncStatus : uint32_t {
  kSync = 0,          // on the capture task
  kSyncStopped = 1,   // on the capture task; the handler asked to stop
  kAsync = 2,         // on a task of its own, fed by its queue
  kAsyncStopped = 3,  // on its own task; the handler asked to stop
  kClosing = 4,       // close asked the connection's task to end
  kClosed = 5,        // finished: the handler and the lists are gone
};

// FinOptions are the flags of pushFIN.
struct FinOptions {
  // Hand over what the handler can read of partial data (the sniffer's
  // reportIncompletePayload); off, only lists the handler consumes go over.
  bool report = false;
  // The response's hand-over carries the capture time of its last readable
  // packet, so that the handler can time the answer.
  bool responseTime = false;
  // Flush the request side only; the response list is dropped unread.
  bool requestOnly = false;
};

// PartialSend says which direction sendPartialPayload hands over, and how.
struct PartialSend {
  bool isRequest = true;  // the request direction, else the response
  // Drop what the handler cannot use at once; without it, only when more
  // than a few packets wait behind the unusable ones.
  bool force = false;
  // The hand-over carries the capture time of the last readable packet.
  bool withTime = false;
};

// PushResult: data of the packet's direction stays buffered; the handler asked
// to stop tracking the connection.
struct PushResult {
  bool buffered = false;
  bool stop = false;
};

// A queue entry: a saved packet, or none to end the connection's task.
using QueuedPacket = std::optional<pcap::pkt::TcpPacket>;

class tcpConnection : public std::enable_shared_from_this<tcpConnection> {
 public:
  tcpConnection(tcpConnectionKey k, std::unique_ptr<TcpConnectionHandler> h) : key(k), handler(std::move(h)) {}

  // pushPacket hands one packet with payload or SYN to the reassembly. The
  // packet is copied when kept; a Saved packet is moved from.
  PushResult pushPacket(pcap::pkt::TcpPacket& p, bool report, bool captureResponses);
  // pushFIN flushes both directions to the handler and empties both lists.
  void pushFIN(FinOptions o);
  // sendPartialPayload hands one direction's contiguous data to the handler
  // and drops what it cannot use when it makes no progress.
  partialSendStatus sendPartialPayload(PartialSend o);
  // close ends the reassembly: at once when synchronous, through the queue
  // when the connection runs on its own task.
  void close(bool report);

  // setAsyncMode moves the connection to a task of its own fed by pktChan.
  void setAsyncMode(const std::shared_ptr<TcpConnectionSniffer>& sniffer);
  // enqueue puts the run gathered so far and then `entry` (a saved packet
  // or the end mark) on the queue, waiting while it is full, and wakes the
  // connection's task; dropped once the queue is closed.
  void enqueue(QueuedPacket entry);
  // flushRun puts the run gathered in `run` on the queue, as enqueue does,
  // with one lock of the queue and one wake of the task while it has room.
  void flushRun();
  // stopTracking moves syncStatus to its stopped value; true when it moved.
  bool stopTracking();

  const tcpConnectionKey key;
  tcpStream request;
  tcpStream response;
  std::shared_ptr<runtime::Chan<QueuedPacket>> pktChan;
  std::shared_ptr<runtime::Serial> task;  // the connection's task while it is asynchronous
  std::unique_ptr<TcpConnectionHandler> handler;
  uint32_t usageListNode = 0;
  uint32_t nextSequenceNumber = 0;
  std::atomic<SyncStatus> syncStatus{SyncStatus::kSync};
  // Counts the messages this connection loses to the stream-length limit;
  // the sniffer's count, none when the connection stands alone.
  std::shared_ptr<std::atomic<uint64_t>> limitLosses;
  // The packets gathered for the task in the capture's current batch, in
  // room the sniffer lends; none between batches. Capture task only.
  std::vector<QueuedPacket>* run = nullptr;
  bool lastOpWasARequest = false;
  bool processingResponse = false;

 private:
  // The connection's task takes what its queue holds in steps on a worker of
  // the pool; between steps it waits for a packet or for its timer.
  bool pktProcessorStep(const std::shared_ptr<TcpConnectionSniffer>& sniffer);
  void take(const std::shared_ptr<TcpConnectionSniffer>& sniffer, pcap::pkt::TcpPacket& p);
  void waitTimedOut();
  void finishTask(const std::shared_ptr<TcpConnectionSniffer>& sniffer, const std::exception_ptr& fault);
  // push runs pushPacket on the connection's task and acts on a stop.
  PushResult push(const std::shared_ptr<TcpConnectionSniffer>& sniffer, pcap::pkt::TcpPacket& p);
  // The steps of pushPacket, in their order; an arrival is the packet with
  // what the steps find out about it.
  struct arrival;
  bool passesWithoutResponses(pcap::pkt::TcpPacket& p);
  bool placeData(arrival& a);
  bool continuesList(const arrival& a) const;
  bool startsRun(const arrival& a, bool continues) const;
  bool takeIntoRun(arrival& a);
  void makeRoomAtLimit(arrival& a);
  void lostToLimit(const arrival& a);
  void startOver(arrival& a);
  void startRun(arrival& a, bool continues);
  void turnWithNothingBuffered(const arrival& a);
  void endBufferedRun(const arrival& a);
  void restartAtSyn(const arrival& a);
  bool answersSeen(uint32_t ack) const;
  void discardResponse(const arrival& a);
  PushResult store(arrival& a);

  DecoderResponse deliver(bool isRequest, runtime::WallTime ts, TcpReader* reader);
  void flushList(bool isRequest);
  bool handOverWhole(bool isRequest);
  bool settleRun(bool isRequest, uint32_t peerAck);
  void emptyPayloads(tcpStream& s);

  uint64_t forcedDrops_ = 0;  // partial sends that dropped what the handler could not use
  bool limitLossTold_ = false;

  // The task's own state, kept between its steps.
  struct TaskState {
    bool stopped = false;       // the handler asked to stop tracking
    runtime::Duration wait{0};  // zero: nothing left buffered, wait for packets only
    bool grew = false;          // the waiting direction received more since the last offer
    bool waitingIsRequest = true;
    runtime::MonoTime deadline;  // the end of the current wait, when `wait` is set
    bool armed = false;          // the sniffer's timers hold an alarm for armedFor
    runtime::MonoTime armedFor;
  };
  TaskState taskState_;
};

}  // namespace qb::proto::tcp::sniffer
