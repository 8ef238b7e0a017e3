#pragma once

// Date forms of the settings documents. Internal to calmora_settings.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace calmora {

// "20261216T170000Z": sorts by time and uses only characters a defaults key may hold, for the names of
// settings set aside. "unknown-time" when the time cannot be told.
std::string compactUTCTimestamp(std::chrono::system_clock::time_point time);

// The zero of Timestamp.
inline constexpr std::chrono::sys_days referenceDate{std::chrono::year{2001} / std::chrono::January / 1};

// Years 1…9999, the range of a four-digit ISO year. Dates outside it are refused in both forms so that every
// stored date can be exported and imported again.
bool dateInRange(double secondsSinceReferenceDate);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC, whole seconds floored toward the past. Requires dateInRange().
std::string formatISODate(double secondsSinceReferenceDate);

// Exactly "YYYY-MM-DDTHH:MM:SSZ" with a real calendar date: no fractions, offsets, lower-case designators or
// leap seconds. The result is always in range.
std::optional<double> parseISODate(std::string_view text);

} // namespace calmora
