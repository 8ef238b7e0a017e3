#include "FileDefaultsStore.h"
#include "SettingsJSON.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <random>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Crash safety of FileDefaultsStore: a child process saves both payloads over and over and is killed with
// SIGKILL at random moments. After every kill both keys must hold a whole payload, and exactly the one last
// written or the one being written when the kill came.
//
// Temporary files a kill leaves behind are allowed: their names carry a '~', which no key can, so they
// never shadow a key, and the next successful write of the same key removes them. Both are checked.

namespace calmora {
namespace {

namespace fs = std::filesystem;

// At least `kills` kills, and on until `killsInsideAWriteWanted` of them landed inside a write (a slow or
// fast machine shifts where the random moments fall), but never more than `mostKills`.
constexpr int kills = 300;
constexpr int killsInsideAWriteWanted = 20;
constexpr int mostKills = 5000;
constexpr unsigned seed = 20250314;
// Long enough for the child to finish several writes, short enough that many kills land inside one.
constexpr int maxDelayMicroseconds = 6000;

constexpr const char* keys[2] = {"globalPreferences", "deviceProfiles"};

std::uint64_t mixed(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15u;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
    return x ^ (x >> 31);
}

// The payload of key `which` for counter n: valid stored JSON of 1 KB to 200 KB that names its counter.
// Sizes vary so that a torn mix of two versions could not pass for either.
std::string payload(int which, std::uint64_t n) {
    const std::uint64_t spread = mixed(n * 2 + static_cast<std::uint64_t>(which));
    if (which == 0) {
        GlobalPreferences preferences;
        preferences.processingEnabled = n % 2 == 1;
        const std::size_t padding = 1000 + spread % 199'000;
        preferences.selectedDeviceUID = std::to_string(n) + ":" + std::string(padding, 'p');
        return encodeStoredPreferences(preferences).value();
    }
    std::vector<DeviceProfile> profiles;
    const std::size_t count = 8 + spread % 1600;
    for (std::size_t i = 0; i < count; ++i) {
        profiles.push_back(DeviceProfile::makeDefault("device-" + std::to_string(i), std::to_string(n)));
        profiles.back().intensity = static_cast<double>(i % 100) / 100.0;
    }
    return encodeStoredProfiles(profiles).value();
}

// The counter a stored payload names, or none when it does not decode.
std::optional<std::uint64_t> counterOf(int which, const std::string& bytes) {
    std::string text;
    if (which == 0) {
        const auto decoded = decodeStoredPreferences(bytes);
        if (!decoded.ok() || !decoded.value().selectedDeviceUID) {
            return std::nullopt;
        }
        text = decoded.value().selectedDeviceUID->substr(0, decoded.value().selectedDeviceUID->find(':'));
    } else {
        const auto decoded = decodeStoredProfiles(bytes);
        if (!decoded.ok() || decoded.value().empty()) {
            return std::nullopt;
        }
        text = decoded.value().front().deviceName;
    }
    return std::stoull(text);
}

// Written by the child, read by the parent once the child is dead. A shared anonymous mapping outlives the
// child, and lock-free atomics work across processes.
struct Progress {
    std::atomic<std::uint64_t> attempted[2];
    std::atomic<std::uint64_t> written[2];
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

[[noreturn]] void writeForever(const fs::path& folder, Progress& progress, std::uint64_t first) {
    FileDefaultsStore store(folder);
    for (std::uint64_t n = first;; ++n) {
        for (int which = 0; which < 2; ++which) {
            const std::string bytes = payload(which, n);
            progress.attempted[which].store(n);
            if (!store.setData(keys[which], bytes)) {
                ::_exit(3);
            }
            progress.written[which].store(n);
        }
    }
}

std::vector<std::string> temporaryFiles(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name != keys[0] && name != keys[1]) {
            names.push_back(name);
        }
    }
    return names;
}

TEST(FileDefaultsStoreCrash, KilledWritersNeverLeaveATornValue) {
    std::string pattern = (fs::temp_directory_path() / "calmora-crash-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path root = pattern;
    const fs::path folder = root / "calmora";

    void* mapping =
        ::mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    auto* progress = new (mapping) Progress{};

    // Counter 0 is in place before the first child starts, so both keys always have a value.
    FileDefaultsStore store(folder);
    for (int which = 0; which < 2; ++which) {
        ASSERT_TRUE(store.setData(keys[which], payload(which, 0)));
    }

    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay(0, maxDelayMicroseconds);
    std::uint64_t checked[2] = {0, 0};
    std::uint64_t nextCounter = 1;
    int killsInsideAWrite = 0;
    int killsAfterRenameBeforeReport = 0;
    std::size_t mostTemporaryFiles = 0;

    int kill = 0;
    for (; kill < mostKills && (kill < kills || killsInsideAWrite < killsInsideAWriteWanted); ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            writeForever(folder, *progress, nextCounter);
        }
        // The random moment is counted from the child's first write, not from the fork: starting a process
        // takes longer than a write on a slow or sanitized build, and kills before any write test nothing.
        const auto waitingSince = std::chrono::steady_clock::now();
        while (progress->attempted[0].load() < nextCounter &&
               std::chrono::steady_clock::now() - waitingSince < std::chrono::seconds(10)) {
            ::usleep(50);
        }
        ::usleep(static_cast<useconds_t>(delay(random)));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer stopped on its own";

        for (int which = 0; which < 2; ++which) {
            SCOPED_TRACE(keys[which]);
            const std::uint64_t attempted = progress->attempted[which].load();
            const std::uint64_t written = progress->written[which].load();
            const std::optional<std::string> bytes = store.data(keys[which]);
            ASSERT_TRUE(bytes.has_value());
            const std::optional<std::uint64_t> counter = counterOf(which, *bytes);
            ASSERT_TRUE(counter.has_value()) << "the stored value does not decode";
            // Byte for byte the payload of that counter: no mix of two versions, nothing cut short.
            ASSERT_EQ(*bytes, payload(which, *counter));
            ASSERT_TRUE(*counter == written || *counter == attempted)
                << "holds " << *counter << ", last written " << written << ", being written " << attempted;
            ASSERT_GE(*counter, checked[which]);

            killsInsideAWrite += attempted != written && *counter == written;
            killsAfterRenameBeforeReport += attempted != written && *counter == attempted;
            checked[which] = *counter;
            // The stored value is now the last known one; the next child counts on from above every attempt.
            nextCounter = std::max(nextCounter, attempted + 1);
            progress->attempted[which].store(*counter);
            progress->written[which].store(*counter);
        }
        const std::vector<std::string> leftovers = temporaryFiles(folder);
        for (const std::string& name : leftovers) {
            ASSERT_TRUE(FileDefaultsStore::isTemporaryFileName(name)) << name;
            ASSERT_FALSE(FileDefaultsStore::isValidKey(name)) << name;
        }
        mostTemporaryFiles = std::max(mostTemporaryFiles, leftovers.size());
    }

    // The next successful write of each key clears what the kills left.
    for (int which = 0; which < 2; ++which) {
        ASSERT_TRUE(store.setData(keys[which], payload(which, nextCounter)));
    }
    EXPECT_TRUE(temporaryFiles(folder).empty());

    EXPECT_GE(killsInsideAWrite, killsInsideAWriteWanted) << "the kills must exercise interrupted writes";
    EXPECT_GT(mostTemporaryFiles, 0u) << "no kill left a write's temporary file behind";
    std::cout << "kills " << kill << ", values written " << nextCounter - 1 << ", killed inside a write "
              << killsInsideAWrite << ", killed between rename and report " << killsAfterRenameBeforeReport
              << ", most temporary files at once " << mostTemporaryFiles << '\n';

    ::munmap(mapping, sizeof(Progress));
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

} // namespace
} // namespace calmora
