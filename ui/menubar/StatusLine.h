#pragma once

#include "SettingsRecords.h"
#include "StatusInputs.h"

#include <string>
#include <string_view>

namespace calmora {

// The two-line summary of what the application is doing. Pure; any thread.
std::string statusTitle(const StatusInputs& inputs);
std::string statusSubtitle(const StatusInputs& inputs);

// A name of at most 24 user-perceived characters is kept whole; a longer one becomes its first 23 and "…".
std::string shortenedName(std::string_view name);

// "Balanced", "Dialogue", "Night".
std::string modeDisplayName(SoundMode mode);

// The route controller's fixed number of reconnection attempts, shown as "(n of 3)".
inline constexpr int reconnectionAttempts = 3;

} // namespace calmora
