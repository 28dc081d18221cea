#pragma once
// Where the committed real-traffic captures live, for the tests that replay
// them.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>
#include <vector>

namespace qb::proto::ruruz::testing {

inline std::filesystem::path FixtureDir() {
  const char* src = std::getenv("QB_SOURCE_DIR");
  return std::filesystem::path(src ? src : ".") / "tests" / "fixtures" / "cql";
}

// FixtureCaptures names the captures (without ".pcap") of the fixture
// directory's `subdirs`, each name prefixed with its subdirectory, sorted.
inline std::vector<std::string> FixtureCaptures(std::initializer_list<const char*> subdirs = {""}) {
  std::vector<std::string> names;
  for (const char* sub : subdirs) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(FixtureDir() / sub, ec)) {
      if (e.path().extension() == ".pcap") names.push_back(sub + e.path().stem().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace qb::proto::ruruz::testing
