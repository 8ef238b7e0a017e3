#include "VolumeKeyMonitor.h"

#include "PermissionProbe.h"

#include <optional>
#include <utility>

namespace calmora {
namespace {

std::optional<VolumeKey> volumeKeyFor(std::uint32_t keySymbol) {
    switch (keySymbol) {
    case volumeUpKeySymbol:
        return VolumeKey::up;
    case volumeDownKeySymbol:
        return VolumeKey::down;
    case muteKeySymbol:
        return VolumeKey::mute;
    default:
        return std::nullopt;
    }
}

} // namespace

VolumeKeyMonitor::VolumeKeyMonitor(std::unique_ptr<EventTap> tap, const PermissionProbe& permissions,
                                   std::function<bool()> shouldHandle, std::function<void(VolumeKey)> handler)
    : m_tap(std::move(tap)), m_permissions(permissions), m_shouldHandle(std::move(shouldHandle)),
      m_handler(std::move(handler)) {}

VolumeKeyMonitor::~VolumeKeyMonitor() {
    stop();
}

bool VolumeKeyMonitor::start() {
    if (m_running) {
        return true;
    }
    const bool listenAccess = m_permissions.hasListenAccess();
    const bool trusted = m_permissions.hasVolumeKeysToItself();
    if (!listenAccess && !trusted) {
        return false;
    }
    // The callback holds the monitor by a plain pointer: stop(), also run by the destructor, removes the tap
    // and with it the callback.
    const auto callback = [this](const TapEvent& event) { return handleEvent(event); };
    bool canSwallow = false;
    if (trusted && m_tap->install(TapMode::activeFilter, callback)) {
        canSwallow = true;
    } else if (!listenAccess || !m_tap->install(TapMode::listenOnly, callback)) {
        return false;
    }
    m_running = true;
    m_canSwallow = canSwallow;
    m_tapEnabled = false;
    updateTaking();
    return true;
}

void VolumeKeyMonitor::stop() {
    if (m_running) {
        m_tap->remove();
    }
    m_running = false;
    m_canSwallow = false;
    m_tapEnabled = false;
}

void VolumeKeyMonitor::updateTaking() {
    if (!m_running) {
        return;
    }
    const bool take = m_shouldHandle();
    // Also when it is on already: a tap that could not take hold of the keys tries again.
    if (take || m_tapEnabled) {
        m_tap->setEnabled(take);
    }
    m_tapEnabled = take;
}

TapDisposition VolumeKeyMonitor::handleEvent(const TapEvent& event) {
    if (!m_running) {
        return TapDisposition::deliver;
    }
    const std::optional<VolumeKey> key = volumeKeyFor(event.keySymbol);
    if (!key) {
        return TapDisposition::deliver;
    }
    // Decided before the handler runs: the handler may stop or restart this monitor.
    const bool canSwallow = m_canSwallow;
    const bool take = m_shouldHandle();
    const bool remove = take && canSwallow;
    if (!take && m_tapEnabled) {
        // The answer changed without the owner saying so: give the keys back from now on.
        m_tap->setEnabled(false);
        m_tapEnabled = false;
    }
    // Auto-repeat arrives as further key-downs, so each one is a press.
    if (take && event.pressed) {
        m_handler(*key);
    }
    return remove ? TapDisposition::remove : TapDisposition::deliver;
}

} // namespace calmora
