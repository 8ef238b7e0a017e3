#pragma once

#include "ChannelLayout.h"

#include <sndfile.h>

namespace calmora {

// Where each channel of an open file plays: the file's own channel map where its container has one (WAVE
// extensible, CAF), else the standard order for its count (what FLAC and plain WAVE files mean). The caller
// has checked that the count is at most maxLevelledChannels.
ChannelLayout fileChannelLayout(SNDFILE* file, int channels);

// libebur128's name for a position, for the loudness meter's channel map: BS.1770 weights the surrounds by
// 1.41 and leaves the LFE out, as the processor does.
int loudnessMeterChannel(ChannelPosition position);

} // namespace calmora
