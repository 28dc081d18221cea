#include "queryagent/filter/filter.h"

#include <chrono>

namespace qb::queryagent::filter {

std::vector<FilterPtr> extraFilters;
FilterPtr patternFilter = Dummy();

std::string Result::String() const {
  if (bits_ == 0) return "[PASSTHROUGH]";
  std::string out = "[";
  auto add = [&out](bool set, const char* name) {
    if (!set) return;
    if (out.size() > 1) out += '|';
    out += name;
  };
  add(Drop(), "DROP");
  add(Sample(), "SAMPLE");
  add(Important(), "IMPORTANT");
  add(Unimportant(), "UNIMPORTANT");
  add(Audit(), "AUDIT");
  add(RateLimited(), "RATELIMITED");
  return out + "]";
}

FilterPtr Dummy() { return std::make_shared<DummyFilter>(); }

FilterChain NewFilterChain(std::vector<FilterPtr> filters) {
  FilterChain chain;
  for (FilterPtr& f : filters) {
    if (f && !dynamic_cast<const DummyFilter*>(f.get())) chain.filters_.push_back(std::move(f));
  }
  return chain;
}

Result FilterChain::Check(runtime::WallTime now, const Event& ev) const {
  Result r;
  for (const FilterPtr& f : filters_) {
    r = f->Check(now, ev, r);
    if (r.Drop()) break;
  }
  return r;
}

namespace {
class ProcessSource final : public Uniform {
 public:
  ProcessSource()
      : gen_(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())), dist_(0.0, 1.0) {}
  double Next() override {
    std::lock_guard<std::mutex> lock(mu_);
    return dist_(gen_);
  }

 private:
  std::mutex mu_;
  std::mt19937_64 gen_;
  std::uniform_real_distribution<double> dist_;
};
}  // namespace

Uniform& ProcessUniform() {
  static ProcessSource source;
  return source;
}

}  // namespace qb::queryagent::filter
