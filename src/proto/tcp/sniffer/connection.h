#pragma once
// tcpConnection: the reassembly state of one client connection. Each direction
// keeps its segments in sequence order; the rules below decide when gathered
// bytes go to the connection's protocol handler and when the handler is told
// of direction changes, losses and restarts.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proto/pcap/pkt/packet.h"
#include "proto/tcp/sniffer/handler.h"
#include "proto/tcp/sniffer/stream.h"
#include "runtime/chan.h"
#include "runtime/clock.h"
#include "runtime/pool.h"

namespace qb::proto::tcp::sniffer {

class tcpConnection;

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

// ConnectionState is a connection event. The values are those the event
// sampler counts one by one (1 to 9). The gaps, 3 (opened by a hint), 7
// (dropped with a hint) and 8 (dropped without one), belong to connection
// hints from the local metrics agent, which nothing here supplies: the
// tracker never sends them, but they keep their numbers and their counters.
enum class ConnectionState : uint8_t {
  kOpenedBySyn = 1,      // a new connection made by the client's SYN
  kOpenedMidStream = 2,  // a new connection made by any other packet
  kClosedByFin = 4,      // a FIN on a tracked connection
  kClosedByRst = 5,      // an RST without FIN on a tracked connection
  kEvicted = 6,          // the least recently used connection dropped to make room
  kHandlerStopped = 9,   // the protocol handler asked to stop tracking it
};

// TrackSwitches: the sniffer's settings that every push of a packet follows.
struct TrackSwitches {
  bool report = false;  // the sniffer's reportIncompletePayload
  bool captureResponses = true;
};

// AsyncEnv is what a connection on a task of its own takes from its sniffer:
// made by the sniffer with its first such connection and shared by all of
// them, so that it lasts while any of their tasks still runs.
struct AsyncEnv {
  runtime::Clock& clock;      // of the timers and of the waits for more data
  runtime::WorkerPool& pool;  // the tasks' workers
  // The tasks' timers, on `clock`; none without incomplete-payload reports.
  std::unique_ptr<runtime::Timers> timers;
  TrackSwitches switches;
  std::shared_ptr<runtime::Chan<ConnectionState>> events;  // none: no events
  std::string device;                                      // the capture device, for the logs
  // The sniffer's count of connection tasks that have not finished.
  std::shared_ptr<std::atomic<int32_t>> activeAsyncConns;
  // forget removes a connection whose task failed from the sniffer's tables,
  // when it is still there.
  std::function<void(const tcpConnection&)> forget;
};

// One task at a time owns a connection's reassembly: the capture task while
// it is synchronous, its own task from setAsyncMode on. Once it is
// asynchronous the capture task touches only key_, usageListNode_ and
// lastOpWasARequest_ (the tracker's bookkeeping, which the task never reads),
// syncStatus_ (atomic), run_, and the sending side of pktChan_ and task_
// (gather, flushRun, close); pktChan_, task_ and env_ are set before the task
// starts and not changed after. Everything else belongs to the task.
class tcpConnection : public std::enable_shared_from_this<tcpConnection> {
 public:
  // `limitLosses` counts the messages lost to the stream-length limit; none
  // when the connection stands alone.
  tcpConnection(tcpConnectionKey k, std::unique_ptr<TcpConnectionHandler> h,
                std::shared_ptr<std::atomic<uint64_t>> limitLosses = nullptr)
      : key_(k), handler_(std::move(h)), limitLosses_(std::move(limitLosses)) {}

  // pushPacket hands one packet with payload or SYN to the reassembly. The
  // packet is copied when kept; a Saved packet is moved from.
  PushResult pushPacket(pcap::pkt::TcpPacket& p, bool report, bool captureResponses);
  // feed runs pushPacket on the task that owns the connection and acts on a
  // stop: the connection stops being tracked, its lists are dropped and
  // kHandlerStopped goes to `events` (none: it is not sent).
  // Inline, as it runs for every packet with payload; the stop, which is
  // rare, is not.
  PushResult feed(pcap::pkt::TcpPacket& p, TrackSwitches s, runtime::Chan<ConnectionState>* events) {
    const PushResult res = pushPacket(p, s.report, s.captureResponses);
    if (res.stop) stopTracking(events);
    return res;
  }
  // pushFIN flushes both directions to the handler and empties both lists.
  void pushFIN(FinOptions o);
  // sendPartialPayload hands one direction's contiguous data to the handler
  // and drops what it cannot use when it makes no progress.
  partialSendStatus sendPartialPayload(PartialSend o);
  // close ends the reassembly: at once when synchronous, through the queue
  // when the connection runs on its own task.
  void close(bool report);

  // setAsyncMode moves the connection to a task of its own fed by its queue.
  // Capture task only, as are the calls below.
  void setAsyncMode(const std::shared_ptr<const AsyncEnv>& env);
  // gatherIn lends the connection `room` for the run of packets the capture
  // gathers for its task in the current batch; gathering says whether it has
  // such room, and stopGathering takes the room back.
  void gatherIn(std::vector<QueuedPacket>& room) { run_ = &room; }
  bool gathering() const { return run_ != nullptr; }
  void stopGathering() { run_ = nullptr; }
  // gather adds a saved copy of `p` to the run (without its payload unless
  // `withPayload`), and hands the run on once it is long enough.
  void gather(const pcap::pkt::TcpPacket& p, bool withPayload);
  // flushRun puts the gathered run on the queue, waiting while it is full,
  // with one lock of the queue and one wake of the task while it has room;
  // dropped once the queue is closed.
  void flushRun();

  // The tracker's bookkeeping: the connection's node in the least-recently
  // used list, and the direction of its latest packet with payload.
  void setUsageListNode(uint32_t node) { usageListNode_ = node; }
  void sawPayload(bool isRequest) { lastOpWasARequest_ = isRequest; }

  tcpConnectionKey key() const { return key_; }
  uint32_t usageListNode() const { return usageListNode_; }
  bool lastOpWasARequest() const { return lastOpWasARequest_; }
  SyncStatus syncStatus() const { return syncStatus_.load(); }
  // What the owning task sees of the reassembly.
  const tcpStream& request() const { return request_; }
  const tcpStream& response() const { return response_; }
  uint32_t nextSequenceNumber() const { return nextSequenceNumber_; }
  const TcpConnectionHandler* handler() const { return handler_.get(); }

 private:
  // stopTracking moves syncStatus to its stopped value, dropping both lists
  // when it moved, and sends kHandlerStopped to `events` (none: not sent).
  void stopTracking(runtime::Chan<ConnectionState>* events);
  // enqueue puts the run gathered so far and then `entry` (a saved packet
  // or the end mark) on the queue, as flushRun does, and wakes the task.
  void enqueue(QueuedPacket entry);

  // The connection's task takes what its queue holds in steps on a worker of
  // the pool; between steps it waits for a packet or for its timer.
  bool pktProcessorStep();
  void take(pcap::pkt::TcpPacket& p);
  void waitTimedOut();
  void finishTask(const std::exception_ptr& fault);
  // push runs feed on the connection's task.
  PushResult push(pcap::pkt::TcpPacket& p);
  // The steps of pushPacket, in their order; an arrival is the packet with
  // what the steps find out about it. Those that nearly every packet takes
  // and that only pushPacket calls are inline, defined beside it.
  struct arrival;
  bool passesWithoutResponses(pcap::pkt::TcpPacket& p);
  inline bool placeData(arrival& a);
  bool continuesList(const arrival& a) const;
  bool startsRun(const arrival& a, bool continues) const;
  bool takeIntoRun(arrival& a);
  void makeRoomAtLimit(arrival& a);
  void lostToLimit(const arrival& a);
  void startOver(arrival& a);
  inline void startRun(arrival& a, bool continues);
  inline void turnWithNothingBuffered(const arrival& a);
  void endBufferedRun(const arrival& a);
  void restartAtSyn(const arrival& a);
  bool answersSeen(uint32_t ack) const;
  void discardResponse(const arrival& a);
  PushResult store(arrival& a);

  DecoderResponse deliver(bool isRequest, runtime::WallTime ts, TcpReader* reader);
  // offer delivers one direction's data as a hand-over of that direction,
  // which the exchange then is in; resetExchange and clearExchange tell the
  // handler that the exchange was interrupted or that everything buffered
  // goes, and no response is in progress after either.
  void offer(bool isRequest, runtime::WallTime ts, TcpReader* reader);
  void resetExchange();
  void clearExchange();
  void flushList(bool isRequest);
  bool handOverWhole(bool isRequest);
  bool settleRun(bool isRequest, uint32_t peerAck);
  void emptyPayloads(tcpStream& s);

  const tcpConnectionKey key_;
  tcpStream request_;
  tcpStream response_;
  // The queue and the task while the connection is asynchronous, with what
  // they take from the sniffer; set by setAsyncMode before the task starts.
  std::shared_ptr<runtime::Chan<QueuedPacket>> pktChan_;
  std::shared_ptr<runtime::Serial> task_;
  std::shared_ptr<const AsyncEnv> env_;
  std::unique_ptr<TcpConnectionHandler> handler_;
  uint32_t usageListNode_ = 0;
  uint32_t nextSequenceNumber_ = 0;
  std::atomic<SyncStatus> syncStatus_{SyncStatus::kSync};
  const std::shared_ptr<std::atomic<uint64_t>> limitLosses_;
  // The packets gathered for the task in the capture's current batch, in
  // room the sniffer lends; none between batches. Capture task only.
  std::vector<QueuedPacket>* run_ = nullptr;
  bool lastOpWasARequest_ = false;
  bool processingResponse_ = false;

  uint64_t forcedDrops_ = 0;  // partial sends that dropped what the handler could not use
  bool limitLossTold_ = false;

  // The task's own state, kept between its steps.
  struct TaskState {
    bool stopped = false;       // the handler asked to stop tracking
    runtime::Duration wait{0};  // zero: nothing left buffered, wait for packets only
    bool grew = false;          // the waiting direction received more since the last offer
    bool waitingIsRequest = true;
    runtime::MonoTime deadline;  // the end of the current wait, when `wait` is set
    bool armed = false;          // the env's timers hold an alarm for armedFor
    runtime::MonoTime armedFor;
  };
  TaskState taskState_;
};

}  // namespace qb::proto::tcp::sniffer
