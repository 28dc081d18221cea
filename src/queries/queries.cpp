#include "queries/queries.h"

#include <algorithm>
#include <deque>

#include "log/log.h"
#include "runtime/format.h"
#include "runtime/go.h"

namespace qb::queries {

using api_client::Query;

namespace {
constexpr size_t kFirstBatch = 64;
constexpr int kFullBatchesToGrow = 3;

class WebQueriesClient final : public ApiClient {
 public:
  explicit WebQueriesClient(std::shared_ptr<api_client::Client> c) : client_(std::move(c)) {}
  api_client::Reply BulkCreate(const std::vector<Query>& queries) override {
    return client_->Queries.BulkCreate(queries);
  }

 private:
  std::shared_ptr<api_client::Client> client_;
};
}  // namespace

std::shared_ptr<ApiClient> WebQueries(std::shared_ptr<api_client::Client> client) {
  return std::make_shared<WebQueriesClient>(std::move(client));
}

struct DigestQueue::Shared {
  Shared(const DigestQueueConfig& cfg, std::shared_ptr<ApiClient> c)
      : apiClient(std::move(c)),
        obfuscation(cfg.obfuscation),
        queueSize(cfg.queueSize),
        digestChan(static_cast<size_t>(std::max(cfg.queueSize, 1))),
        dict(proto::utils::u64lru::Lru::New(cfg.lruSize)) {}

  std::shared_ptr<ApiClient> apiClient;
  int obfuscation;
  int queueSize;
  runtime::Chan<Query> digestChan;
  std::mutex dictMux;
  proto::utils::u64lru::Lru dict;
};

namespace {
// offer queues the record `make` gives for family `id` unless the family is
// known; the record is only made for a new family.
template <typename Make>
QueueStatus offer(DigestQueue::Shared& s, uint64_t id, Make make) {
  std::lock_guard<std::mutex> lock(s.dictMux);
  if (s.dict.Refresh(id)) return QueueStatus::kDigestNotQueued;
  if (!s.digestChan.TrySend(make())) return QueueStatus::kDigestQueueFull;
  s.dict.Push(id);
  return QueueStatus::kDigestQueued;
}
}  // namespace

QueueStatus DigestQueue::QueueQueryDigest(const Query& q) {
  if (q.Id == 0 || q.Digest.empty()) return QueueStatus::kDigestNotQueued;
  return offer(*s_, q.Id, [&q] { return q; });
}

QueueStatus DigestQueue::QueueQueryDigest(uint64_t id, std::string_view digest) {
  if (id == 0 || digest.empty()) return QueueStatus::kDigestNotQueued;
  return offer(*s_, id, [id, digest] { return Query{id, 0, "", std::string(digest)}; });
}

void DigestQueue::Close() { s_->digestChan.Close(); }

std::string DigestQueue::String() {
  std::lock_guard<std::mutex> lock(s_->dictMux);
  return runtime::Format("queue[%d]:%d lru[%d]:{%s}", s_->queueSize, s_->digestChan.Len(), s_->dict.Cap(),
                         s_->dict.String());
}

namespace {

// flushQueries uploads one batch; an empty batch succeeds without a request.
runtime::Status flushQueries(ApiClient& client, const std::vector<Query>& batch) {
  if (batch.empty()) return {};
  if (log::CurrentLevel() >= log::kDebug) {
    for (const Query& q : batch) log::Debugf("-> QueryAPI: %016x", q.Id);
  }
  api_client::Reply reply = client.BulkCreate(batch);
  if (!reply.Err.ok()) {
    log::Warnf("error sending %d digests to the API: %v", batch.size(), reply.error().message());
    return reply.error();
  }
  log::Debugf("Sent %d Digests to the API without error", batch.size());
  return {};
}

void sendDigestsToAPI(const std::shared_ptr<DigestQueue::Shared>& s, core::polytick::TickChan& tick,
                      checkin::State& state) {
  const size_t room = static_cast<size_t>(std::max(s->queueSize, 0));
  std::deque<Query> held;
  size_t batchSize = kFirstBatch;
  int fullBatches = 0;

  auto take = [&](size_t n) { return std::vector<Query>(held.begin(), held.begin() + static_cast<ptrdiff_t>(n)); };

  while (tick.Recv()) {
    bool queueClosed = false;
    while (held.size() < room) {
      auto r = s->digestChan.TryRecv();
      if (r.closed()) {
        queueClosed = true;
        break;
      }
      if (!r.ok()) break;
      Query q = std::move(*r.value);
      if (s->obfuscation > 1) q.Digest.clear();
      held.push_back(std::move(q));
    }
    if (queueClosed) {
      // The last batch takes everything held, whatever the batch size.
      runtime::Status st = flushQueries(*s->apiClient, take(held.size()));
      if (st.ok()) {
        state.Ok();
      } else {
        state.Error(st.error().message());
      }
      return;
    }
    if (held.empty()) continue;

    const size_t n = std::min(held.size(), batchSize);
    runtime::Status st = flushQueries(*s->apiClient, take(n));
    if (st.ok()) {
      state.Ok();
      held.erase(held.begin(), held.begin() + static_cast<ptrdiff_t>(n));
      if (n == batchSize) {
        if (++fullBatches >= kFullBatchesToGrow && held.size() > batchSize) {
          batchSize *= 2;
          fullBatches = 0;
        }
      } else {
        fullBatches = 0;
      }
      continue;
    }
    state.Error(st.error().message());
    if (batchSize > 1) batchSize /= 2;
    fullBatches = 0;
    if (held.size() > room / 2) {
      // Too far behind: forget these families so that their next events
      // queue them again.
      std::lock_guard<std::mutex> lock(s->dictMux);
      for (const Query& q : held) s->dict.Evict(q.Id);
      held.clear();
    }
  }
}

}  // namespace

std::shared_ptr<DigestQueue> NewDigestQueue(const DigestQueueConfig& cfg, std::shared_ptr<ApiClient> client,
                                            std::shared_ptr<core::polytick::TickChan> tick, std::function<void()> quit,
                                            checkin::Registry& registry) {
  auto q = std::shared_ptr<DigestQueue>(new DigestQueue);  // NOLINT(modernize-make-shared): private constructor
  q->s_ = std::make_shared<DigestQueue::Shared>(cfg, std::move(client));
  std::shared_ptr<checkin::State> state = registry.Start("SendDigestsToAPI");
  runtime::Go("SendDigestsToAPI", [s = q->s_, tick = std::move(tick), quit = std::move(quit), state] {
    checkin::Run(*state, [&] {
      sendDigestsToAPI(s, *tick, *state);
      if (quit) quit();
    });
  });
  return q;
}

}  // namespace qb::queries
