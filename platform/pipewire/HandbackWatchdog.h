#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>

namespace calmora::pipewire {

// A small process (calmora-handback) that outlives this one only if it dies without stopping its route: it
// then puts each captured stream's `target.object` back as the route would have. It holds nothing of the
// sound server while this process lives; it reads what to put back from a socket, and a clean stop tells it
// "done", after which it exits at once.
//
// Main thread only; nothing here blocks: a write the socket cannot take now waits in a buffer for the next.
class HandbackWatchdog {
public:
    struct Entry {
        std::uint64_t serial = 0;       // the stream's node serial, so a node ID used again is left alone
        std::string sinkName;           // the capture sink whose entry is to be replaced
        std::optional<std::string> put; // what `target.object` must hold once ours is gone (none: cleared)
        bool operator==(const Entry&) const = default;
    };

    HandbackWatchdog() = default;
    HandbackWatchdog(const HandbackWatchdog&) = delete;
    HandbackWatchdog& operator=(const HandbackWatchdog&) = delete;
    ~HandbackWatchdog();

    // Starts the process unless it runs. False when it cannot (no program found, no process): the route
    // runs all the same, as before there was a watchdog.
    bool start();
    bool running() const { return m_fd >= 0; }
    pid_t pid() const { return m_pid; }

    // Tells the watchdog the entries, by stream node ID, that must be put back now; sends only the change.
    void update(const std::map<std::uint32_t, Entry>& entries);

    // A clean stop: everything is put back already. The process exits and is reaped.
    void finish();

private:
    void send(const std::string& record);
    void flush();
    void close();

    int m_fd = -1;
    pid_t m_pid = -1;
    std::string m_unsent;
    std::map<std::uint32_t, Entry> m_sent;
};

} // namespace calmora::pipewire
