// URL passwords are masked in every client error line, and a line may carry
// any text a server or a setting put there: the masking must stay linear in
// the text, also when one password holds many "://" (bytes per second stay
// level as the text grows).
#include <benchmark/benchmark.h>

#include <string>

#include "config/text.h"

namespace {

std::string Repeated(std::string_view head, std::string_view piece, size_t size) {
  std::string text(head);
  while (text.size() < size) text += piece;
  return text;
}

void BM_RedactURLPasswordsSchemesInOnePassword(benchmark::State& state) {
  const std::string text = Repeated(R"(GET "http://user:)", "a://", static_cast<size_t>(state.range(0))) + "@h\"";
  for (auto _ : state) benchmark::DoNotOptimize(qb::config::RedactURLPasswords(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RedactURLPasswordsSchemesInOnePassword)->Arg(1 << 10)->Arg(1 << 14)->Arg(1 << 16);

void BM_RedactURLPasswordsManyURLs(benchmark::State& state) {
  const std::string text = Repeated("", "http://u:pw@h/p ", static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(qb::config::RedactURLPasswords(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RedactURLPasswordsManyURLs)->Arg(1 << 10)->Arg(1 << 14)->Arg(1 << 16);

}  // namespace

BENCHMARK_MAIN();
