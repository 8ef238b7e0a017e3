/*
 * Builds a file under a temporary name beside its destination and renames it into place once its
 * data is synced. The order is create(), writing through the descriptor, optional
 * syncInBackground() calls, then commit(); whatever was not committed is removed by discard(), at
 * the latest in the destructor. A helper thread does the background syncs, sharing its request,
 * stop and error fields under m_syncMutex.
 */
#include "ReplacementFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace calmora {
namespace {

// The temporary file goes into this folder because rename() cannot cross file systems. "out.wav"
// gives ".", "/out.wav" gives "/".
std::string folderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The mode a newly created file would get, or the destination's own when it exists: mkstemp() makes 0600.
mode_t finalMode(const std::string& path) {
    struct stat existing {};
    if (stat(path.c_str(), &existing) == 0) {
        return existing.st_mode & 07777;
    }
    // The mask can only be read by setting it, so the second call puts it back. A mask of 022
    // gives 0644.
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

std::string systemError() {
    return std::strerror(errno);
}

} // namespace

ReplacementFile::~ReplacementFile() {
    discard();
}

bool ReplacementFile::create(std::string& error) {
    const std::string folder = folderOf(m_path);
    std::string pattern = (folder == "/" ? "" : folder) + "/." + nameOf(m_path) + ".calmora-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // The X's are replaced in place, hence the writable, null-terminated buffer.
    m_descriptor = mkostemp(buffer.data(), O_CLOEXEC);
    if (m_descriptor < 0) {
        error = systemError();
        return false;
    }
    m_temporaryPath = buffer.data();
    if (fchmod(m_descriptor, finalMode(m_path)) != 0) {
        error = systemError();
        discard();
        return false;
    }
    return true;
}

void ReplacementFile::syncInBackground() {
    if (m_descriptor < 0) {
        return;
    }
    {
        const std::lock_guard lock(m_syncMutex);
        // A flag rather than a counter: requests made during a running sync merge into one more.
        m_syncWanted = true;
    }
    if (!m_syncer.joinable()) {
        try {
            m_syncer = std::thread([this] { syncRequested(); });
        } catch (const std::system_error&) {
            return; // commit() syncs everything anyway
        }
    }
    m_syncChanged.notify_one();
}

void ReplacementFile::syncRequested() {
    std::unique_lock lock(m_syncMutex);
    while (true) {
        m_syncChanged.wait(lock, [this] { return m_syncWanted || m_syncStopping; });
        if (m_syncStopping) {
            return;
        }
        m_syncWanted = false;
        // Released during the sync, so that syncInBackground() does not wait for the disk.
        lock.unlock();
        // Only the data and what is needed to read it back; commit() syncs the rest.
        const int result = fdatasync(m_descriptor);
        // Saved before locking, which may change errno.
        const int failure = errno;
        lock.lock();
        // Linux reports a failed write-back to one sync only, so it must not be lost here.
        if (result != 0 && m_syncError == 0) {
            m_syncError = failure;
        }
    }
}

// Must run before the descriptor is closed, since the thread uses it without the lock. A repeated
// call finds nothing to join.
void ReplacementFile::stopSyncing() {
    {
        const std::lock_guard lock(m_syncMutex);
        m_syncStopping = true;
    }
    m_syncChanged.notify_one();
    if (m_syncer.joinable()) {
        m_syncer.join();
    }
}

bool ReplacementFile::commit(std::string& error) {
    stopSyncing();
    bool ok = fsync(m_descriptor) == 0;
    if (!ok) {
        error = systemError();
    } else if (m_syncError != 0) {
        // Read without the lock, as the thread has been joined. The final fsync() can succeed
        // although an earlier write-back failed, so this error counts too.
        error = std::strerror(m_syncError);
        ok = false;
    }
    // Set to −1 even if close() fails, so that discard() does not close a number that may since
    // belong to another file.
    if (close(std::exchange(m_descriptor, -1)) != 0 && ok) {
        error = systemError();
        ok = false;
    }
    if (ok && rename(m_temporaryPath.c_str(), m_path.c_str()) != 0) {
        error = systemError();
        ok = false;
    }
    if (!ok) {
        discard();
        return false;
    }
    // From here on the destructor has nothing to unlink.
    m_temporaryPath.clear();
    // Make the rename itself durable; a failure here loses nothing already visible, so it is not reported.
    const int folder = open(folderOf(m_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
    return true;
}

void ReplacementFile::discard() {
    stopSyncing();
    if (m_descriptor >= 0) {
        close(m_descriptor);
        m_descriptor = -1;
    }
    if (!m_temporaryPath.empty()) {
        unlink(m_temporaryPath.c_str());
        m_temporaryPath.clear();
    }
}

} // namespace calmora
