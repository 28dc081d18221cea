#pragma once
// Where the tests find the files of the source tree: the committed
// real-traffic captures they replay and the stand-in peers they run.

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace qb::test {

// SourceDir is the root of the source tree ($QB_SOURCE_DIR, which ctest sets;
// the working directory otherwise).
std::filesystem::path SourceDir();

// FixtureDir is the directory of the CQL captures.
std::filesystem::path FixtureDir();

// FixtureCaptures names the captures (without ".pcap") of the fixture
// directory's `subdirs`, each name prefixed with its subdirectory, sorted.
std::vector<std::string> FixtureCaptures(std::initializer_list<const char*> subdirs = {""});

}  // namespace qb::test
