#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace calmora {

// A file that takes the place of `path` only when committed. It is written under a hidden temporary name in
// the destination's folder (so the final rename stays on one file system and is atomic), flushed to disk and
// renamed over the destination; until then the destination is untouched. Destroyed without a commit, the
// temporary file is removed, so a failed run leaves nothing behind.
class ReplacementFile {
public:
    explicit ReplacementFile(std::string path) : m_path(std::move(path)) {}
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // Creates the temporary file. False with `error` set (a system error text) when it cannot.
    bool create(std::string& error);
    // The temporary file's descriptor, open for reading and writing; −1 before create().
    int descriptor() const { return m_descriptor; }
    // Makes what was written so far durable on a thread of the file's own and returns at once, so that
    // commit() has little left to sync. A request while a sync runs is served by one more sync after it.
    // A failure shows in commit().
    void syncInBackground();
    // Syncs, closes and renames over the destination. False with `error` set when any step fails; the
    // temporary file is then removed.
    bool commit(std::string& error);

private:
    void syncRequested();
    // Waits for a running background sync; none runs afterwards.
    void stopSyncing();
    void discard();

    std::string m_path;
    std::string m_temporaryPath;
    int m_descriptor = -1;

    std::mutex m_syncMutex;
    std::condition_variable m_syncChanged;
    bool m_syncWanted = false;
    bool m_syncStopping = false;
    int m_syncError = 0; // errno of the first background sync that failed
    std::thread m_syncer;
};

} // namespace calmora
