#pragma once
// The processors the process runs on: which of the allowed ones to keep,
// confining every thread to them, and the count that idle waits go by.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/result.h"

namespace qb::runtime {

// ProcessorSet holds processor numbers, ascending, without repeats.
using ProcessorSet = std::vector<int>;

// AllowedProcessors is the set the calling thread may run on.
Result<ProcessorSet> AllowedProcessors();

// ChooseProcessors keeps the first `numProcs` processors of `allowed`, the
// lowest-numbered; 0 or below, or at least as many as are allowed, keeps
// them all.
ProcessorSet ChooseProcessors(const ProcessorSet& allowed, int64_t numProcs);

// ConfineProcessors confines every thread of the process to `set` (not
// empty), and threads made later inherit it: the calling thread first, then
// every other one, until a look at the process finds no thread it has not
// confined. An error leaves the threads confined so far as they are.
Status ConfineProcessors(const ProcessorSet& set);

// Processors is how many processors the process may run on: the size of the
// set of the last ConfineProcessors, or else of the set allowed at the first
// call. A wait that would spin while it watches for work does so only when
// this is above 1: with one processor, the spin holds the processor that the
// work it waits for needs.
size_t Processors();

}  // namespace qb::runtime
