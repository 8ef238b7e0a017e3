#include "HandbackWatchdog.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace calmora::pipewire {

namespace {

// Installed beside the programs (bin/../libexec/calmora), else the one this build made.
std::string handbackProgram() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const std::filesystem::path installed =
            self.parent_path().parent_path() / CALMORA_LIBEXEC_DIR / "calmora" / "calmora-handback";
        if (access(installed.c_str(), X_OK) == 0) {
            return installed;
        }
    }
    if (access(CALMORA_HANDBACK_BUILD_PATH, X_OK) == 0) {
        return CALMORA_HANDBACK_BUILD_PATH;
    }
    return {};
}

} // namespace

HandbackWatchdog::~HandbackWatchdog() {
    finish();
}

bool HandbackWatchdog::start() {
    if (running()) {
        return true;
    }
    const std::string program = handbackProgram();
    if (program.empty()) {
        return false;
    }
    int ends[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return false;
    }
    // The watchdog's end becomes its fd 3; a copy above it, so that dup2 never finds it there already (and
    // keeps close-on-exec). Its own end must never reach another child, or no end-of-file would ever come.
    const int theirs = fcntl(ends[1], F_DUPFD_CLOEXEC, 10);
    ::close(ends[1]);
    // Ours never blocks (every send says MSG_DONTWAIT too); the watchdog's blocks in its reads.
    if (theirs < 0 || fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK) != 0) {
        ::close(ends[0]);
        if (theirs >= 0) {
            ::close(theirs);
        }
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Nothing of the terminal or of a session's pipes: a login or `ssh host calmora-route` ends when we do.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, theirs, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Ctrl-C or a hangup reaches the whole process group: we then stop cleanly and say "done", so the
    // watchdog ignores them; blocked until it does, so none kills it on the way.
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaddset(&blocked, signal);
    }
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigmask(&attributes, &blocked);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = -1;
    const int res = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(theirs);
    if (res != 0) {
        ::close(ends[0]);
        return false;
    }
    m_fd = ends[0];
    m_pid = pid;
    m_sent.clear();
    m_unsent.clear();
    return true;
}

void HandbackWatchdog::update(const std::map<std::uint32_t, Entry>& entries) {
    if (!running() || entries == m_sent) {
        return;
    }
    for (const auto& [subject, entry] : m_sent) {
        if (entries.count(subject) == 0) {
            send("drop\t" + std::to_string(subject) + "\n");
        }
    }
    for (const auto& [subject, entry] : entries) {
        const auto sent = m_sent.find(subject);
        if (sent == m_sent.end() || !(sent->second == entry)) {
            // Tab-separated: node names hold no tabs or newlines. An empty value clears the entry.
            send("hold\t" + std::to_string(subject) + "\t" + std::to_string(entry.serial) + "\t" +
                 entry.sinkName + "\t" + (entry.put ? "=" + *entry.put : std::string("-")) + "\n");
        }
    }
    m_sent = entries;
}

void HandbackWatchdog::send(const std::string& record) {
    m_unsent += record;
    flush();
}

void HandbackWatchdog::flush() {
    while (m_fd >= 0 && !m_unsent.empty()) {
        const ssize_t sent = ::send(m_fd, m_unsent.data(), m_unsent.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            m_unsent.erase(0, static_cast<std::size_t>(sent));
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else {
            if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                // The watchdog is gone: the route runs on without one.
                close();
            }
            return;
        }
    }
}

void HandbackWatchdog::close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (m_pid > 0) {
        // It exits as soon as it reads "done" or the end of its input; a watchdog that does not within a
        // moment is left to the system to reap when we exit.
        for (int attempt = 0; attempt < 200; ++attempt) {
            const pid_t reaped = waitpid(m_pid, nullptr, WNOHANG);
            if (reaped == m_pid || (reaped < 0 && errno != EINTR)) {
                break;
            }
            const timespec pause{0, 1000000};
            nanosleep(&pause, nullptr);
        }
        m_pid = -1;
    }
    m_sent.clear();
    m_unsent.clear();
}

void HandbackWatchdog::finish() {
    if (!running()) {
        return;
    }
    send("done\n");
    close();
}

} // namespace calmora::pipewire
