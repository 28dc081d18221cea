#pragma once
// The benchmarks' large capture: the fixture generator's long mixed
// workload, made on first use (root: a network namespace and tcpdump) into
// the build tree, or read from $QB_BENCH_CAPTURE.

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qb::bench {

// StressCapture gives the capture's path, making it when it is missing;
// empty when it cannot be made.
inline const std::string& StressCapture() {
  static const std::string path = [] {
    namespace fs = std::filesystem;
    constexpr const char* kScenario = "stress-mixed";
    if (const char* p = std::getenv("QB_BENCH_CAPTURE")) return std::string(p);
    const fs::path dir = QB_BENCH_DATA;
    const fs::path pcap = dir / (std::string(kScenario) + ".pcap");
    if (fs::exists(pcap)) return pcap.string();
    std::error_code ec;
    fs::create_directories(dir, ec);
    const std::string cmd = std::string(QB_SOURCE_DIR) + "/tests/fixtures/cql/make-captures --out '" + dir.string() +
                            "' " + kScenario + " >&2";
    if (std::system(cmd.c_str()) != 0 || !fs::exists(pcap)) return std::string();
    return pcap.string();
  }();
  return path;
}

}  // namespace qb::bench
