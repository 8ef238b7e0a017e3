#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace calmora {

// True when both names lead to one file: the same device and inode, through symbolic and hard links alike.
// Names of files that do not exist yet are the same when they resolve to the same place.
bool sameFile(const std::string& first, const std::string& second);

struct HeaderShortfall {
    std::int64_t promisedBytes = 0;
    std::int64_t heldBytes = 0;
};

// libsndfile reads a file that is shorter than its header says as far as it goes and notes the difference
// only in its log: "data : 800000 (should be 99912)" for WAV, "SSND : …" for AIFF. Returns the shortfall
// of the sound data chunk found in `logText`; none when the header promises no more than the file holds.
// The outer RIFF and FORM sizes are left alone: some writers get them wrong by a few bytes on files that
// are whole. A size of 4 GiB − 1 is the placeholder of a file written to a pipe, which promises nothing.
std::optional<HeaderShortfall> headerShortfall(const std::string& logText);

} // namespace calmora
