/*
 * Converts between UTC date text and seconds counted from referenceDate, and makes the compact
 * timestamps used in the names of kept copies. For whole seconds in the years 1 to 9999,
 * formatISODate() and parseISODate() undo each other. formatISODate() does not check its argument,
 * so values of unknown origin should pass dateInRange() first.
 */
#include "SettingsDates.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <ctime>

namespace calmora {
namespace {

using std::chrono::January;
using std::chrono::sys_days;
using std::chrono::year;
using std::chrono::year_month_day;

constexpr std::int64_t secondsPerDay = 86'400;

constexpr std::int64_t secondsSinceReference(year_month_day date) {
    return (sys_days{date} - referenceDate).count() * secondsPerDay;
}

constexpr double earliestDate = static_cast<double>(secondsSinceReference(year{1} / January / 1));
// The upper bound is exclusive, so the fraction after 9999-12-31T23:59:59 still counts and the
// year keeps four digits.
constexpr double endOfLatestDate = static_cast<double>(secondsSinceReference(year{10000} / January / 1));

void appendDigits(std::string& text, unsigned value, int width) {
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    // Pads only: 7 at width 2 becomes "07", while a value longer than width is written in full
    // because the negative count is clamped to 0.
    text.append(static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, width - (end - digits))), '0');
    text.append(digits, end);
}

} // namespace

std::string compactUTCTimestamp(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    char text[32] = {};
    if (::gmtime_r(&seconds, &parts) == nullptr ||
        std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts) == 0) {
        // Made only of characters a key may hold, so names built from it remain valid keys.
        return "unknown-time";
    }
    return text;
}

bool dateInRange(double seconds) {
    // NaN fails both comparisons and is therefore out of range.
    return seconds >= earliestDate && seconds < endOfLatestDate;
}

std::string formatISODate(double seconds) {
    // Rounds down, not toward zero, so -0.5 belongs to the second before the reference.
    const auto whole = static_cast<std::int64_t>(std::floor(seconds));
    std::int64_t days = whole / secondsPerDay;
    std::int64_t secondOfDay = whole % secondsPerDay;
    // Division truncates toward zero, so times before the reference leave a negative remainder.
    // For -1, days is 0 and the remainder -1; this turns them into day -1 and second 86399, which
    // is 23:59:59.
    if (secondOfDay < 0) {
        secondOfDay += secondsPerDay;
        --days;
    }
    const year_month_day date{referenceDate + std::chrono::days{days}};
    const auto secondOfDayValue = static_cast<unsigned>(secondOfDay);
    std::string text;
    text.reserve(20);
    appendDigits(text, static_cast<unsigned>(static_cast<int>(date.year())), 4);
    text += '-';
    appendDigits(text, static_cast<unsigned>(date.month()), 2);
    text += '-';
    appendDigits(text, static_cast<unsigned>(date.day()), 2);
    text += 'T';
    appendDigits(text, secondOfDayValue / 3600, 2);
    text += ':';
    appendDigits(text, secondOfDayValue / 60 % 60, 2);
    text += ':';
    appendDigits(text, secondOfDayValue % 60, 2);
    text += 'Z';
    return text;
}

std::optional<double> parseISODate(std::string_view text) {
    constexpr std::string_view shape = "0000-00-00T00:00:00Z";
    if (text.size() != shape.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool isDigit = text[i] >= '0' && text[i] <= '9';
        // A '0' in the shape stands for any digit and every other character must match exactly, so
        // fractions and numeric offsets are refused.
        if (shape[i] == '0' ? !isDigit : text[i] != shape[i]) {
            return std::nullopt;
        }
    }
    const auto number = [text](std::size_t from, std::size_t count) {
        unsigned value = 0;
        for (std::size_t i = from; i < from + count; ++i) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
        }
        return value;
    };
    const unsigned yearValue = number(0, 4);
    const year_month_day date{year{static_cast<int>(yearValue)}, std::chrono::month{number(5, 2)},
                              std::chrono::day{number(8, 2)}};
    const unsigned hour = number(11, 2);
    const unsigned minute = number(14, 2);
    const unsigned second = number(17, 2);
    // date.ok() rejects days such as February 30 but accepts year 0, which lies before
    // earliestDate. A leap second written as 60 is refused.
    if (yearValue == 0 || !date.ok() || hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    // The unsigned time of day is at most 86399, so it widens without loss and adds correctly to a
    // negative day count.
    return static_cast<double>(secondsSinceReference(date) + hour * 3600 + minute * 60 + second);
}

} // namespace calmora
