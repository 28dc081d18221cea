#pragma once
// The digest upload queue: remembers the query families it has queued in an
// LRU set and uploads their digests to the web API's query service in
// batches, from a task of its own, at most one batch per tick.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/client.h"
#include "api-client/records.h"
#include "checkin/checkin.h"
#include "core/polytick/polytick.h"
#include "proto/utils/u64lru/lru.h"
#include "runtime/chan.h"

namespace qb::queries {

// QueueStatus is the answer to queuing a digest.
enum class QueueStatus : uint8_t {
  kDigestQueued = 1,     // accepted
  kDigestNotQueued = 2,  // id 0, empty digest, or family already known
  kDigestQueueFull = 3,  // queue full: the digest is dropped, the family tried again later
};

// ApiClient is what the uploader needs of the web API.
class ApiClient {
 public:
  virtual ~ApiClient() = default;
  virtual api_client::Reply BulkCreate(const std::vector<api_client::Query>& queries) = 0;
};

// WebQueries serves ApiClient through the web API client's query service.
std::shared_ptr<ApiClient> WebQueries(std::shared_ptr<api_client::Client> client);

// DigestQueueConfig sizes a DigestQueue.
struct DigestQueueConfig {
  int queueSize = 0;    // capacity of the queue and of the uploader's buffer
  int64_t lruSize = 0;  // families remembered
  int obfuscation = 0;  // above 1: only ids are uploaded
};

class DigestQueue {
 public:
  // QueueQueryDigest offers a copy of `q` without waiting; the family is
  // remembered only when the digest was accepted.
  QueueStatus QueueQueryDigest(const api_client::Query& q);
  // The same for the digest of family `id`: the record is made only when the
  // family is new, so a known family costs no copy of its digest.
  QueueStatus QueueQueryDigest(uint64_t id, std::string_view digest);
  // Close ends queuing; called once. The uploader ends at its next tick.
  void Close();
  // String is "queue[<size>]:<waiting> lru[<capacity>]:{<ids, most recent first>}".
  std::string String();

  struct Shared;

 private:
  friend std::shared_ptr<DigestQueue> NewDigestQueue(const DigestQueueConfig&, std::shared_ptr<ApiClient>,
                                                     std::shared_ptr<core::polytick::TickChan>, std::function<void()>,
                                                     checkin::Registry&);
  std::shared_ptr<Shared> s_;
};

// NewDigestQueue makes the queue and starts its uploader ("SendDigestsToAPI")
// on `tick`. The uploader ends when the tick queue closes (unsent digests
// are dropped) or when a tick finds the digest queue closed (what it holds
// goes out as one batch); then it calls `quit` when there is one.
std::shared_ptr<DigestQueue> NewDigestQueue(const DigestQueueConfig& cfg, std::shared_ptr<ApiClient> client,
                                            std::shared_ptr<core::polytick::TickChan> tick,
                                            std::function<void()> quit = nullptr,
                                            checkin::Registry& registry = checkin::Default());

}  // namespace qb::queries
