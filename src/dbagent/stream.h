#pragma once
// The record stream to and from the local metrics agent (docs/metrics-agent-
// stream.md): msgpack messages back to back, each record type described on
// a connection before its first value, values keyed by field number with
// zero fields left out. Query samples go out; MetricAgentData comes in.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api-client/records.h"
#include "common/common.h"
#include "runtime/result.h"
#include "xnet/conn.h"

namespace qb::dbagent {

// SampleEncoder turns query samples into stream messages. Its first sample
// is preceded by the descriptions of RuleResult, ExplainError and
// QuerySample; a new connection takes a new encoder.
class SampleEncoder {
 public:
  // Encode appends the bytes of one sample (with the descriptions on first
  // use) to `out`.
  void Encode(const api_client::QuerySample& s, std::string& out);

 private:
  bool described_ = false;
};

// SampleWriter writes each sample to its connection in one Write.
class SampleWriter {
 public:
  explicit SampleWriter(xnet::Conn& conn) : conn_(conn) {}
  runtime::Status Write(const api_client::QuerySample& s);

 private:
  xnet::Conn& conn_;
  SampleEncoder enc_;
  std::string buf_;
};

// Limits of what the decoder holds for one message or one connection.
inline constexpr size_t kMaxMessageBytes = 1 << 20;
inline constexpr size_t kMaxContainerEntries = 4096;
inline constexpr size_t kMaxNesting = 8;
inline constexpr size_t kMaxDescribedTypes = 4096;

// ServerVarDecoder reads MetricAgentData values out of the bytes the
// metrics agent sends. The peer's descriptions are matched by field name;
// anything malformed, or beyond the limits above, is an Error, after which
// the decoder is spent.
class ServerVarDecoder {
 public:
  ServerVarDecoder();
  ~ServerVarDecoder();
  ServerVarDecoder(const ServerVarDecoder&) = delete;
  ServerVarDecoder& operator=(const ServerVarDecoder&) = delete;

  // Feed hands over the next bytes of the stream.
  void Feed(const void* data, size_t n);
  // Next gives the next value, nullopt when it needs more bytes, or the
  // error that spoils the stream.
  runtime::Result<std::optional<common::MetricAgentData>> Next();
  // Finish tells the decoder the stream has ended: EOF between messages,
  // an error inside one.
  runtime::Error Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ServerVarReader reads values off a connection. Read gives Error::Eof()
// when the stream ends between messages.
class ServerVarReader {
 public:
  explicit ServerVarReader(xnet::Conn& conn) : conn_(conn) {}
  runtime::Result<common::MetricAgentData> Read();

 private:
  xnet::Conn& conn_;
  ServerVarDecoder dec_;
};

}  // namespace qb::dbagent
