#pragma once

#include <cstdio>

namespace calmora {

// A one-line bar redrawn in place on a terminal. Draws only when what it shows changes, so it costs nothing
// measurable however often it is told.
class ProgressBar {
public:
    // Draws nothing when `enabled` is false (output is not a terminal).
    ProgressBar(std::FILE* stream, bool enabled) : m_stream(stream), m_enabled(enabled) {}

    // fraction 0 … 1, or negative when the length is unknown: then the seconds done are shown instead.
    void show(double seconds, double fraction);
    // Erases the bar so that whatever is printed next starts on a clean line.
    void clear();

private:
    std::FILE* m_stream;
    bool m_enabled;
    bool m_drawn = false;
    long m_lastShown = -1;
};

} // namespace calmora
