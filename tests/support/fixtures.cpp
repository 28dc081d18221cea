#include "support/fixtures.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace qb::test {

std::filesystem::path SourceDir() {
  const char* src = std::getenv("QB_SOURCE_DIR");
  return std::filesystem::path(src ? src : ".");
}

std::filesystem::path FixtureDir() { return SourceDir() / "tests" / "fixtures" / "cql"; }

std::vector<std::string> FixtureCaptures(std::initializer_list<const char*> subdirs) {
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

}  // namespace qb::test
