/*
 * Turns progress into a single number, redraws the terminal line when that number changes, and
 * remembers whether there is a line to erase.
 */
#include "ProgressBar.h"

#include <algorithm>
#include <string>

namespace calmora {

void ProgressBar::show(double seconds, double fraction) {
    if (!m_enabled) {
        return;
    }
    // Percent when the length is known, else whole seconds; negative seconds keep the two apart.
    const long shown =
        fraction >= 0 ? static_cast<long>(std::min(1.0, fraction) * 100) : -2 - static_cast<long>(seconds);
    // Seconds count down from −2 because −1 is the initial m_lastShown: 0.4 s gives −2 and is
    // drawn, 7.9 s gives −9.
    if (shown == m_lastShown) {
        return;
    }
    m_lastShown = shown;
    if (fraction >= 0) {
        constexpr long width = 40;
        // Rounded down: 37% fills 14 of the 40 places.
        const auto filled = static_cast<std::size_t>(shown * width / 100);
        const std::string bar =
            std::string(filled, '#') + std::string(static_cast<std::size_t>(width) - filled, '-');
        std::fprintf(m_stream, "\r[%s] %3ld%%", bar.c_str(), shown);
    } else {
        std::fprintf(m_stream, "\rprocessed %.0f s", seconds);
    }
    std::fflush(m_stream);
    m_drawn = true;
}

void ProgressBar::clear() {
    if (m_drawn) {
        std::fputs("\r\033[K", m_stream);
        std::fflush(m_stream);
        m_drawn = false;
    }
}

} // namespace calmora
