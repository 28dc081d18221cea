#pragma once
// Message bodies: the request readers that make pending states, the response
// readers that make reply values, and the pending states that turn an
// exchange into query events.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/ruruz/event.h"
#include "proto/ruruz/frame.h"
#include "proto/ruruz/render.h"
#include "proto/ruruz/statement.h"

namespace qb::proto::ruruz {

class CassaConnectionState;

// resultType is the kind of a RESULT.
enum class resultType : uint8_t { kVoid = 1, kRows = 2, kSetKeyspace = 3, kPrepared = 4, kSchemaChange = 5 };

// dtResult is one parsed RESULT.
struct dtResult {
  WallTime ts{};
  std::string db;  // Set_keyspace: the keyspace; Rows/Prepared: the global spec's
  std::string prepareID;
  std::vector<fieldType> fields;
  uint64_t rowCount = 0;
  uint32_t warnings = 0;
  resultType kind = resultType::kVoid;
};

// dtError is one parsed ERROR.
struct dtError {
  uint64_t code = 0;
  WallTime ts{};
};

// dtAuthSuccess is the reply value of AUTH_SUCCESS.
struct dtAuthSuccess {
  bool ok = true;
};

// Reply is what a response reader gives its pending state; monostate when
// the response has no value (or its body did not parse).
using Reply = std::variant<std::monostate, dtResult, dtError, dtAuthSuccess>;

// procResponseAction: what the handler does with a request once its
// response has been read.
enum class procResponseAction : uint8_t {
  kSendEvents = 0,  // send the request's events, then forget the stream
  kForget = 1,      // forget the stream without events
};

// EventList holds the events of one exchange, in the order they are sent.
using EventList = std::vector<std::shared_ptr<const QueryEvent>>;

// replyOutcome is what the events of a QUERY, EXECUTE or BATCH take from its
// response: when it came, the rows and warnings of a RESULT, the code of an
// ERROR.
struct replyOutcome {
  WallTime ts{};
  std::string errcode;
  uint64_t rowCount = 0;
  uint32_t warnings = 0;

  // Take records a RESULT or an ERROR and gives the RESULT (null for any other
  // reply); a reply of another type is a debug line naming `state`, the
  // pending state that did not expect it.
  const dtResult* Take(const Reply& reply, std::string_view state);
};

// pendingState is a request that waits for its response.
class pendingState {
 public:
  virtual ~pendingState() = default;
  // getQueryEvents appends the exchange's events to `out`.
  virtual void getQueryEvents(const CassaConnectionState& conn, EventList& out) = 0;
  virtual procResponseAction processResponse(const Reply& reply, CassaConnectionState& conn) = 0;
};

// ReqOutcome is a request reader's answer: keep the request (maybe without a
// state) or not.
struct ReqOutcome {
  bool keep = false;
  std::unique_ptr<pendingState> state;
};

using procReqFn = ReqOutcome (*)(cassaFrame& frame);
using procRspFn = Reply (*)(const cassaFrame& frame);

// opcodeDesc is one entry of the opcode table.
struct opcodeDesc {
  bool isRequest = false;
  const char* name = "";
  procReqFn procReq = nullptr;
  procRspFn procRsp = nullptr;
};

// Start-up and authentication. The decoder remembers this many authenticator
// classes besides the default one, the oldest forgotten first.
inline constexpr size_t kMaxKnownAuthenticators = 64;
ReqOutcome procStartup(cassaFrame& frame);
ReqOutcome procOptions(cassaFrame& frame);
ReqOutcome procAuthResponse(cassaFrame& frame);
Reply procReady(const cassaFrame& frame);
Reply procSupported(const cassaFrame& frame);
Reply procAuthenticate(const cassaFrame& frame);
Reply procAuthChallenge(const cassaFrame& frame);
Reply procAuthSuccess(const cassaFrame& frame);

// Statements.

ReqOutcome procQuery(cassaFrame& frame);
ReqOutcome procPrepare(cassaFrame& frame);
ReqOutcome procExecute(cassaFrame& frame);
ReqOutcome procBatch(cassaFrame& frame);

// Responses.
Reply procError(const cassaFrame& frame);
Reply procResult(const cassaFrame& frame);

// readOnFirstPart tells whether a reply read from a partial body (the first
// part of getFrame) is the reply of the whole body: a RESULT whose reading
// succeeded without looking at where its body ends. Any other reply asks
// for the reading to be made again over the whole body.
bool readOnFirstPart(const Reply& reply);

// TypeOption is the size and code of one type [option].
struct TypeOption {
  size_t size = 0;
  fieldType code = 0;
};

// Deepest type [option] nesting that is read; the top level is depth 1.
inline constexpr int kMaxTypeDepth = 64;

// readRowValueTypeOption reads the [option] at the start of `bytes`.
Result<TypeOption> readRowValueTypeOption(std::string_view bytes, int depth = 1);

// Metadata is what readMetadata found: where the metadata ends and, for a
// prepared statement, the types of its bound variables.
struct Metadata {
  std::string_view rest;
  std::vector<fieldType> types;
};

// readMetadata reads a result or bind metadata; fills `r.db` from a global
// table spec. nullopt on failure (after its debug line).
std::optional<Metadata> readMetadata(dtResult& r, std::string_view bytes, uint16_t stream, bool isPrepared,
                                     uint8_t version);

// EventFields sets the fields every event of an exchange takes from its
// connection and its times, and the keyspace `db` it names (the
// connection's, unless the statement or its result names another).
void EventFields(QueryEvent::Fields& f, const CassaConnectionState& conn, const std::string& db,
                 std::string_view action, WallTime req, WallTime rsp);

// StatementFields are the fields an event takes from the digest of its
// statement: the query id, the verb, the digest with its tags, the text.
void StatementFields(QueryEvent::Fields& f, StatementDigest d);

// calcDuration is an exchange's latency: end - start when it lies between
// 1 µs and 1 h, else 1 µs (also when either time is unknown).
runtime::Duration calcDuration(WallTime start, WallTime end);

// ErrorCodeText is an error code as at least four upper-case hex digits.
std::string ErrorCodeText(uint64_t code);

// ReplyText is a reply value's text in debug lines, "<nil>" for no value.
std::string ReplyText(const Reply& reply);

// ShownReply is a reply as the operand of a debug line: %T names the value's
// own type ("<nil>" for no value) rather than that of its text, and %v and
// %#v give its ReplyText.
struct ShownReply {
  const Reply& reply;
  std::string TypeName() const;
  std::string String() const { return ReplyText(reply); }
};

}  // namespace qb::proto::ruruz
