/*
 * Replaces platform services with in-memory objects whose answers a test sets beforehand and whose
 * state it reads afterwards. Permissions, file panels, files and the login item keep that state in
 * public fields. The event tap and the overlay panel write to a shared record instead, so a test
 * holding the same pointer can still look at it after the object has gone to another owner.
 * Nothing here waits: a call has taken effect when it returns, and activation reaches the
 * observers when the test calls for it.
 */
#pragma once

// Test implementations of the platform services the application model works with.

#include "ActivationSource.h"
#include "EventTap.h"
#include "FileAccess.h"
#include "FilePanels.h"
#include "LoginItem.h"
#include "Observation.h"
#include "PermissionProbe.h"
#include "PermissionRequests.h"
#include "RouteContracts.h"
#include "VolumeOverlayPanel.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace calmora::testing {

class ManualSleepWake : public SleepWakeSource {
public:
    CancelOperation observe(std::function<void()> willSleep, std::function<void()> didWake) override {
        const int token = ++m_next;
        m_observers[token] = {std::move(willSleep), std::move(didWake)};
        // The token ties the returned operation to this one registration: cancelling leaves the
        // others in place, and cancelling twice erases nothing more. It captures this, so it must
        // not run after the object is gone.
        return [this, token] { m_observers.erase(token); };
    }

private:
    int m_next = 0;
    std::map<int, std::pair<std::function<void()>, std::function<void()>>> m_observers;
};

// Permissions the test grants or refuses; a request can grant at once, as a user clicking "Allow" would.
class FakePermissions : public PermissionProbe, public PermissionRequests {
public:
    bool listenAccess = false;
    bool trusted = false;
    bool grantListenAccessOnRequest = false;
    int listenRequests = 0;
    int keysToItselfRequests = 0;

    bool hasListenAccess() const override { return listenAccess; }
    bool hasVolumeKeysToItself() const override { return trusted; }
    void requestListenAccess() override {
        ++listenRequests;
        // Access once given is kept: a request that grants nothing still leaves a true
        // listenAccess true.
        listenAccess = listenAccess || grantListenAccessOnRequest;
    }
    void requestVolumeKeysToItself() override { ++keysToItselfRequests; }
};

// The session's key stream: the test sees which tap is installed and sends key events through it.
class FakeEventTap : public EventTap {
public:
    struct Stream {
        std::optional<TapMode> installedMode;
        TapCallback callback;
        bool enabled = false;
        int installs = 0;
        bool refuse = false;
    };

    explicit FakeEventTap(std::shared_ptr<Stream> stream) : m_stream(std::move(stream)) {}
    bool install(TapMode mode, TapCallback callback) override {
        // A refused install changes nothing: an earlier mode, callback and enabled state stay, and
        // installs is not raised.
        if (m_stream->refuse) {
            return false;
        }
        ++m_stream->installs;
        m_stream->installedMode = mode;
        m_stream->callback = std::move(callback);
        // A new installation starts switched off, even when it replaces one that was on, so
        // pressKey gets nothing through until setEnabled(true).
        m_stream->enabled = false;
        return true;
    }
    void setEnabled(bool enabled) override { m_stream->enabled = enabled; }
    void remove() override {
        m_stream->installedMode.reset();
        m_stream->callback = nullptr;
        m_stream->enabled = false;
    }

private:
    std::shared_ptr<Stream> m_stream;
};

// Presses one key (down, then up) on the stream; true when the system sees neither event. A tap that is off
// sees nothing.
inline bool pressKey(FakeEventTap::Stream& stream, std::uint32_t keySymbol) {
    bool removed = true;
    for (const bool pressed : {true, false}) {
        // Checked before each event, since handling the down event may lead to the tap being
        // switched off. The up event then passes to the system, and the result is false.
        if (!stream.callback || !stream.enabled) {
            return false;
        }
        const TapEvent event{keySymbol, pressed};
        // The callback stands left of && so that it also gets the up event when the down event was
        // let through. Down passed and up removed gives false, then true && false, which is false.
        removed = stream.callback(event) == TapDisposition::remove && removed;
    }
    return removed;
}

class FakeOverlayPanel : public VolumeOverlayPanel {
public:
    struct Record {
        int shows = 0;
    };
    explicit FakeOverlayPanel(std::shared_ptr<Record> record) : m_record(std::move(record)) {}
    void placeOnPointerScreen() override {}
    void setAlpha(double) override {}
    void orderFront() override { ++m_record->shows; }
    // Runs the completion inside the call, so the fade is already over when fadeOut returns and no
    // timer is needed.
    void fadeOut(double, std::function<void()> completed) override { completed(); }
    void orderOut() override {}

private:
    std::shared_ptr<Record> m_record;
};

// Panels that answer what the test chose; none is a cancel.
class FakeFilePanels : public FilePanels {
public:
    std::optional<std::string> saveAnswer;
    std::optional<std::string> openAnswer;
    std::vector<std::string> proposedNames;

    std::optional<std::string> chooseSaveLocation(std::string_view proposedName) override {
        // The name is copied into a string because a view may not outlive the call.
        proposedNames.emplace_back(proposedName);
        return saveAnswer;
    }
    std::optional<std::string> chooseFileToOpen() override { return openAnswer; }
};

// Files in memory; writes to `refusedPath` fail.
class MemoryFileAccess : public FileAccess {
public:
    std::map<std::string, std::string> files;
    std::optional<std::string> refusedPath;
    int writes = 0;

    FileReadResult readWholeFile(const std::string& path) override {
        const auto found = files.find(path);
        if (found == files.end()) {
            return FileError{"No such file: " + path};
        }
        return found->second;
    }
    std::optional<FileError> writeAtomically(const std::string& path, std::string_view bytes) override {
        // An optional without a value equals no string, so with refusedPath unset no write is
        // refused. A refused write neither counts in writes nor touches files.
        if (refusedPath == path) {
            return FileError{"Read-only file system: " + path};
        }
        ++writes;
        files[path] = std::string(bytes);
        return std::nullopt;
    }
};

class FakeLoginItem : public LoginItem {
public:
    std::optional<std::string> refusal; // the service's error text, when it refuses
    bool registered = false;

    std::optional<std::string> setRegistered(bool value) override {
        // A refusal is handed back before the assignment, so registered keeps its former value.
        if (refusal) {
            return refusal;
        }
        registered = value;
        return std::nullopt;
    }
    bool isRegistered() const override { return registered; }
};

class ManualActivationSource : public ActivationSource {
public:
    CancelOperation observeDidBecomeActive(std::function<void()> didBecomeActive) override {
        return m_observers.add([callback = std::move(didBecomeActive)] { callback(); });
    }
    void activate() { m_observers.notify(); }

private:
    ObserverList<> m_observers;
};

} // namespace calmora::testing
