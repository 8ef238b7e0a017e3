#pragma once

#include "LevelOptions.h"

namespace calmora::testing {

// The offline leveller written out the plain way, independently of calmora-level: the whole input read
// through libsndfile, fed to a fresh processor one block at a time in two mono buffers, the latency dropped
// and the tail played out with silence unless the delay is kept, written in the format the tool chooses.
// Whatever threads the tool uses, its output must equal this one byte for byte. Fails the current test (and
// returns false) when a file cannot be read or written.
bool levelSingleThreaded(const LevelOptions& options);

} // namespace calmora::testing
