/*
 * Checks files around a run: whether two names lead to one file, and whether libsndfile's log
 * reports a sound data chunk shorter than promised. Both only look and change nothing.
 */
#include "LevelFileChecks.h"

#include <charconv>
#include <filesystem>
#include <sstream>
#include <string_view>
#include <sys/stat.h>

namespace calmora {
namespace {

// Reads the number at the start of `text` and ignores what follows, so "99912)" gives 99912. A
// leading blank gives none.
std::optional<std::int64_t> numberAt(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) {
        return std::nullopt;
    }
    return value;
}

} // namespace

bool sameFile(const std::string& first, const std::string& second) {
    struct stat firstStatus {};
    struct stat secondStatus {};
    const bool firstExists = stat(first.c_str(), &firstStatus) == 0;
    const bool secondExists = stat(second.c_str(), &secondStatus) == 0;
    if (firstExists && secondExists) {
        return firstStatus.st_dev == secondStatus.st_dev && firstStatus.st_ino == secondStatus.st_ino;
    }
    // One exists and the other does not, so they cannot be one file.
    if (firstExists != secondExists) {
        return false;
    }
    // Neither exists, so there are no inodes to compare; weakly_canonical resolves the part of the
    // path that does exist.
    std::error_code error;
    const auto firstPlace = std::filesystem::weakly_canonical(first, error);
    if (error) {
        return false;
    }
    const auto secondPlace = std::filesystem::weakly_canonical(second, error);
    return !error && firstPlace == secondPlace;
}

std::optional<HeaderShortfall> headerShortfall(const std::string& logText) {
    constexpr std::int64_t pipePlaceholderBytes = 0xFFFFFFFF;
    constexpr std::string_view marker = " (should be ";
    std::optional<HeaderShortfall> largest;
    std::istringstream lines(logText);
    std::string line;
    while (std::getline(lines, line)) {
        const auto markerAt = line.find(marker);
        // The last " : " before the marker separates name from size: "data : 800000 (should be
        // 99912)" gives data, 800000 and 99912.
        const auto colon = line.rfind(" : ", markerAt);
        if (markerAt == std::string::npos || colon == std::string::npos) {
            continue;
        }
        const std::string_view view(line);
        const auto nameStart = view.find_first_not_of(' ');
        const std::string_view name = view.substr(nameStart, colon - nameStart);
        if (name != "data" && name != "SSND") {
            continue;
        }
        const auto promised = numberAt(view.substr(colon + 3, markerAt - colon - 3));
        const auto held = numberAt(view.substr(markerAt + marker.size()));
        if (!promised || !held || *promised == pipePlaceholderBytes || *promised <= *held) {
            continue;
        }
        // With several matching lines the largest gap wins; here it is 700088 bytes.
        if (!largest || *promised - *held > largest->promisedBytes - largest->heldBytes) {
            largest = HeaderShortfall{*promised, *held};
        }
    }
    return largest;
}

} // namespace calmora
