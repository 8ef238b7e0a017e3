#pragma once

#include "LevelOptions.h"
#include "RealtimeDSP.h"

namespace calmora::testing {

// The offline leveller written out the plain way, independently of calmora-level: the whole input read
// through libsndfile, fed to a fresh processor one block at a time in two mono buffers, the latency dropped
// and the tail played out with silence unless the delay is kept, written in the format the tool chooses.
// Whatever threads the tool uses, its output must equal this one byte for byte. Fails the current test (and
// returns false) when a file cannot be read or written. `meters`, when given, receives the processor's
// meters after the last block, which the tool's report must show too.
bool levelSingleThreaded(const LevelOptions& options, DSPMeterSnapshot* meters = nullptr);

} // namespace calmora::testing
