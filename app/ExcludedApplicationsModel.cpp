/*
 * Turns the stored exclusion list and the sound server's process list into one sorted set of rows,
 * and carries out the user's changes to them. Two inputs feed the rows: m_entries, replaced after
 * a successful save, and m_playing, replaced as a whole by refreshPlaying(). Both paths end in
 * rebuildRows(), which merges them by binary name. A switch change goes through the store first,
 * then m_entries, then the backend, so a failed save leaves the list and the route as they were.
 * Outcomes for the user go through m_message.
 */
#include "ExcludedApplicationsModel.h"

#include "DefaultsStore.h"
#include "HardwareRouteBackend.h"

#include <algorithm>
#include <cctype>

namespace calmora {
namespace {

constexpr AudioObjectPropertyAddress processList{kAudioHardwarePropertyProcessObjectList};

// Folds byte by byte. The lambda takes unsigned char because std::tolower is undefined for
// negative values, which a plain char can hold for bytes above 127.
std::string folded(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

ExcludedApplicationsModel::ExcludedApplicationsModel(DefaultsStore& store, AudioHardware& hardware,
                                                     HardwareRouteBackend& backend)
    : m_store(store), m_hardware(hardware), m_backend(backend) {
    ExcludedApplications::Loaded loaded = ExcludedApplications::load(m_store);
    m_entries = std::move(loaded.entries);
    m_message = std::move(loaded.message);
    m_backend.setExcludedBinaries(ExcludedApplications::binaries(m_entries));
    PropertyListenerID id = 0;
    if (m_hardware.addPropertyListener(
            kAudioObjectSystemObject, processList,
            [this](AudioObjectID, const std::vector<AudioObjectPropertyAddress>&) { refreshPlaying(); },
            id) == kAudioHardwareNoError) {
        // Kept only when registration succeeded, so the destructor removes exactly what was added.
        // The listener captures this and must not outlive the model.
        m_listener = id;
    }
    refreshPlaying();
}

ExcludedApplicationsModel::~ExcludedApplicationsModel() {
    if (m_listener) {
        m_hardware.removePropertyListener(kAudioObjectSystemObject, processList, *m_listener);
    }
}

// Builds a fresh list and swaps it in at the end. If the process list cannot be read, the result
// is empty and only the stored entries remain as rows.
void ExcludedApplicationsModel::refreshPlaying() {
    std::vector<Playing> playing;
    const PropertyRead list = readProperty(m_hardware, kAudioObjectSystemObject, processList);
    if (const auto* processes = std::get_if<std::vector<AudioObjectID>>(&list.value)) {
        const std::int32_t ownPID = m_hardware.currentProcessID();
        for (const AudioObjectID process : *processes) {
            const PropertyRead pid = readProperty(m_hardware, process, {kAudioProcessPropertyPID});
            // A process whose PID cannot be read is skipped as well, since it could not be told
            // apart from this one.
            if (const auto* value = std::get_if<std::int32_t>(&pid.value);
                value == nullptr || *value == ownPID) {
                continue;
            }
            // An unreadable running state counts as 0, so the process is treated as not playing.
            if (readUInt32(m_hardware, process, {kAudioProcessPropertyIsRunningOutput}).value_or(0) == 0) {
                continue;
            }
            std::string binary =
                readString(m_hardware, process, {kAudioProcessPropertyBinaryName}).value_or("");
            if (binary.empty() || binary.size() > ExcludedApplications::maxNameBytes) {
                continue;
            }
            const bool jack =
                readUInt32(m_hardware, process, {kAudioProcessPropertyIsJACKClient}).value_or(0) != 0;
            std::string playsOn;
            if (const AudioObjectID output =
                    readUInt32(m_hardware, process, {kAudioProcessPropertyOutputLeftAlone})
                        .value_or(kAudioObjectUnknown);
                output != kAudioObjectUnknown) {
                playsOn = readString(m_hardware, output, {kAudioObjectPropertyName}).value_or("");
            }
            // One binary in several processes: it is a JACK row only while none of them plays otherwise.
            if (const auto same = std::find_if(playing.begin(), playing.end(),
                                               [&](const Playing& p) { return p.binary == binary; });
                same != playing.end()) {
                // For example, a JACK process followed by an ordinary one of the same binary gives
                // true && false, so the row gets a switch.
                same->jack = same->jack && jack;
                // The first output name found stays, even if a later process was sent to a
                // different output.
                if (same->playsOn.empty()) {
                    same->playsOn = std::move(playsOn);
                }
                // bringIntoLevelling() needs every process of the binary, not just the one that
                // created the item.
                same->processes.push_back(process);
                continue;
            }
            playing.push_back({std::move(binary),
                               readString(m_hardware, process, {kAudioObjectPropertyName}).value_or(""),
                               jack,
                               std::move(playsOn),
                               {process}});
        }
    }
    m_playing = std::move(playing);
    rebuildRows();
}

// Stored entries go in first with levelled and jack false, and merging uses &&, so both stay false
// once the playing program is added: a listed JACK program shows as an ordinary excluded row. Its
// stored display name also wins over the one the process reports.
void ExcludedApplicationsModel::rebuildRows() {
    std::vector<Row> rows;
    const auto add = [&rows](const std::string& binary, const std::string& name, bool isPlaying,
                             bool levelled, bool jack, const std::string& playsOn) {
        const auto found =
            std::find_if(rows.begin(), rows.end(), [&](const Row& row) { return row.binary == binary; });
        if (found != rows.end()) {
            found->playing = found->playing || isPlaying;
            found->levelled = found->levelled && levelled;
            found->jack = found->jack && jack;
            found->playsOn = playsOn;
            return;
        }
        rows.push_back({binary, name.empty() ? binary : name, isPlaying, levelled, jack, playsOn});
    };
    for (const ExcludedApplication& entry : m_entries) {
        add(entry.binary, entry.displayName, false, false, false, {});
    }
    for (const Playing& program : m_playing) {
        add(program.binary, program.name, true, true, program.jack, program.playsOn);
    }
    // Runs after merging, when jack is final: an unlisted JACK program came in as levelled and is
    // turned off here.
    for (Row& row : rows) {
        row.levelled = row.levelled && !row.jack;
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        const std::string left = folded(a.displayName);
        const std::string right = folded(b.displayName);
        // Names equal after folding, such as "Player" and "player", are ordered by binary name,
        // which is unique among the rows, so the order does not depend on which program was found
        // first.
        return left != right ? left < right : a.binary < b.binary;
    });
    if (rows != m_rows) {
        // Observers register for the moment before a change, so the announcement precedes the
        // assignment. Equal rows announce nothing.
        m_announcer.announce();
        m_rows = std::move(rows);
    }
}

void ExcludedApplicationsModel::setMessage(std::optional<std::string> message) {
    if (message != m_message) {
        m_announcer.announce();
        m_message = std::move(message);
    }
}

void ExcludedApplicationsModel::bringIntoLevelling(const std::string& binary) {
    const auto program = std::find_if(m_playing.begin(), m_playing.end(),
                                      [&](const Playing& p) { return p.binary == binary; });
    if (program == m_playing.end() || program->playsOn.empty()) {
        setMessage("That application no longer plays on another output; nothing was changed.");
        return;
    }
    OSStatus first = kAudioHardwareNoError;
    // One failure does not stop the loop; the remaining processes are still sent. The first
    // failing status picks the message.
    for (const AudioObjectID process : program->processes) {
        if (const OSStatus status = m_backend.sendToRouteOutput(process);
            status != kAudioHardwareNoError && first == kAudioHardwareNoError) {
            first = status;
        }
    }
    if (first == kAudioHardwareNotRunningError) {
        // The route ended since the row was shown.
        setMessage("Calmora is not levelling now; the application was left where it plays.");
    } else if (first != kAudioHardwareNoError) {
        setMessage("The sound server did not move the application; it plays on where it was.");
    } else {
        setMessage(std::nullopt);
    }
    // The rows change once the hardware reports the streams' new output.
}

void ExcludedApplicationsModel::setLevelled(const std::string& binary, bool levelled) {
    const auto row =
        std::find_if(m_rows.begin(), m_rows.end(), [&](const Row& r) { return r.binary == binary; });
    if (row == m_rows.end()) {
        setMessage("That application is no longer playing; nothing was changed.");
        return;
    }
    if (row->jack) {
        setMessage("Calmora cannot level a JACK program: it connects its sound to the output itself.");
        return;
    }
    // Past this check the row's state differs from the request and it is no JACK row, so switching
    // off meets a binary not yet in m_entries and cannot add it twice.
    if (row->levelled == levelled) {
        return;
    }
    std::vector<ExcludedApplication> next = m_entries;
    if (levelled) {
        next.erase(std::remove_if(next.begin(), next.end(),
                                  [&](const ExcludedApplication& entry) { return entry.binary == binary; }),
                   next.end());
    } else {
        // The name shown now is kept, so the row reads the same once the program has stopped.
        next.push_back({binary, row->displayName == binary ? std::string() : row->displayName});
    }
    if (std::optional<std::string> problem = ExcludedApplications::save(m_store, next)) {
        setMessage(std::move(problem));
        return;
    }
    m_entries = std::move(next);
    // m_entries already matches the store here, so a refusal by the backend changes only the
    // message and the rows still show the saved choice.
    if (m_backend.setExcludedBinaries(ExcludedApplications::binaries(m_entries)) != kAudioHardwareNoError) {
        setMessage(
            "The list was saved, but the running route could not take it yet; it applies from the next "
            "start of the route.");
    } else {
        setMessage(std::nullopt);
    }
    rebuildRows();
}

} // namespace calmora
