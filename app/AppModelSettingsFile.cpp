// Launch at login and the settings backup: the model's operations that go through platform services and
// report their failures in lastError.

#include "AppModel.h"
#include "FileAccess.h"
#include "FilePanels.h"
#include "LoginItem.h"

#include <utility>
#include <variant>

namespace calmora {

void AppModel::setLaunchAtLogin(bool enabled) {
    if (std::optional<std::string> error = m_loginItem.setRegistered(enabled)) {
        // The preference keeps the last request that succeeded, so a switch bound to it falls back.
        setLastError(std::move(error));
        return;
    }
    changePreferences([&](GlobalPreferences& preferences) { preferences.launchAtLogin = enabled; });
}

void AppModel::exportSettings() {
    const std::optional<std::string> path = m_filePanels.chooseSaveLocation(settingsFileName);
    if (!path || path->empty()) {
        return;
    }
    const EncodeResult bytes = m_store.exportData();
    if (!bytes.ok()) {
        setLastError(bytes.error().description);
        return;
    }
    if (const std::optional<FileError> error = m_files.writeAtomically(*path, bytes.value())) {
        setLastError(error->description);
    }
}

void AppModel::importSettings() {
    const std::optional<std::string> path = m_filePanels.chooseFileToOpen();
    if (!path || path->empty()) {
        return;
    }
    FileReadResult read = m_files.readWholeFile(*path);
    if (const FileError* error = std::get_if<FileError>(&read)) {
        m_importError = error->description;
        setLastError(m_importError);
        return;
    }
    bool saved = false;
    if (const std::optional<ImportError> error = m_store.importData(std::get<std::string>(read), &saved)) {
        m_importError = description(*error);
        setLastError(m_importError);
        return;
    }
    // The file that failed before is no longer the story: a good import takes its message away (and only
    // its own, so an unrelated problem stays shown).
    if (m_importError && m_lastError == m_importError) {
        setLastError(std::nullopt);
    }
    m_importError.reset();
    // The import wrote everything, including whatever was still waiting to be saved.
    m_saveTask();
    m_saveTask = nullptr;
    m_savePending = !saved;
    reportSave(saved);
    // The imported preferences may name another output or switch following; the route is left as it is
    // until the next applyRoute(), profile change or live-preview change.
    refreshDevices();
}

} // namespace calmora
