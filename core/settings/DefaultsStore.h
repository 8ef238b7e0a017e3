#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace calmora {

// Where the profile store keeps its two payloads: opaque bytes under a short key. Main thread only.
class DefaultsStore {
public:
    virtual ~DefaultsStore() = default;

    // The bytes last stored under key; none when nothing readable is stored there. Bytes that are stored but
    // cannot be read are kept where no later write reaches them, and readProblem(key) says so.
    virtual std::optional<std::string> data(std::string_view key) = 0;

    // When the last data(key) found something stored under key that it could not read: what happened and
    // what became of it, in a sentence or two for the user. None after a read that succeeded or found nothing
    // stored.
    virtual std::optional<std::string> readProblem(std::string_view key) const = 0;

    // Replaces the bytes under key as a whole. False when the write failed: the key then holds its previous
    // bytes (or, if only the final flush failed, possibly the new ones), never a mix of both.
    virtual bool setData(std::string_view key, std::string_view bytes) = 0;

    // Where a person finds the bytes of key (a file's path), for messages; empty when there is no such place.
    virtual std::string location(std::string_view key) const {
        static_cast<void>(key);
        return {};
    }

protected:
    DefaultsStore() = default;
    DefaultsStore(const DefaultsStore&) = default;
    DefaultsStore& operator=(const DefaultsStore&) = default;
};

} // namespace calmora
