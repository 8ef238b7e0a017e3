#pragma once

#include "AudioHardware.h"
#include "ExcludedApplications.h"
#include "Observation.h"

#include <optional>
#include <string>
#include <vector>

namespace calmora {

class HardwareRouteBackend;
class DefaultsStore;

// The applications the user keeps out of the route: the stored list, the programs playing now, and the
// switch per program. A change is stored, then handed to the route backend, which applies it to the running
// route at once. Main thread.
class ExcludedApplicationsModel {
public:
    struct Row {
        std::string binary;
        std::string displayName; // the program's own name, else its binary name
        bool playing = false;
        bool levelled = true;
        // It plays through JACK only: it links its sound to an output itself, so it is never levelled and
        // has no switch (a JACK program the user keeps out from elsewhere is an ordinary row).
        bool jack = false;
        // The output (its name) another than the route's where its program, the user or the session manager
        // sent its sound: the route leaves it there, unlevelled. Empty while it plays nowhere else.
        std::string playsOn{};

        bool operator==(const Row&) const = default;
    };

    // Loads the list and gives it to the backend; follows the hardware's process list from then on. All three
    // must outlive the model.
    ExcludedApplicationsModel(DefaultsStore& store, AudioHardware& hardware, HardwareRouteBackend& backend);
    ~ExcludedApplicationsModel();
    ExcludedApplicationsModel(const ExcludedApplicationsModel&) = delete;
    ExcludedApplicationsModel& operator=(const ExcludedApplicationsModel&) = delete;

    CancelOperation observeWillChange(std::function<void()> willChange) {
        return m_announcer.observe(std::move(willChange));
    }

    // The programs playing now and those on the list, each once, sorted by display name (case-insensitive,
    // then by binary name). This process is never listed, nor a program that gives no binary name.
    const std::vector<Row>& rows() const { return m_rows; }
    const std::vector<ExcludedApplication>& entries() const { return m_entries; }
    // What the last load or change met, for the user; none when all went well.
    const std::optional<std::string>& message() const { return m_message; }

    // Keeps a program out of the route (false) or lets it in again (true). A program that is neither playing
    // nor listed, a JACK row, a full list or a failed save changes nothing and sets the message.
    void setLevelled(const std::string& binary, bool levelled);
    // Sends the program's sound from the output it was sent to (Row::playsOn) to the route's, as the user's
    // own move: the session manager remembers the route's output for it from then on, and the route levels
    // it. No route running, or the hardware refusing, changes nothing and sets the message.
    void bringIntoLevelling(const std::string& binary);
    // Re-reads the programs playing now (the process list's listener calls it).
    void refreshPlaying();

private:
    struct Playing {
        std::string binary;
        std::string name;
        bool jack = false;
        std::string playsOn{};
        std::vector<AudioObjectID> processes;
    };
    void rebuildRows();
    void setMessage(std::optional<std::string> message);

    DefaultsStore& m_store;
    AudioHardware& m_hardware;
    HardwareRouteBackend& m_backend;
    ChangeAnnouncer m_announcer;
    std::vector<ExcludedApplication> m_entries;
    std::vector<Playing> m_playing;
    std::vector<Row> m_rows;
    std::optional<std::string> m_message;
    std::optional<PropertyListenerID> m_listener;
};

} // namespace calmora
