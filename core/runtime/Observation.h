#pragma once

#include "MainLoop.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace calmora {

// The observers of one observable object. An observable announces each change just before it makes it;
// observers that are not views schedule a re-read on a later turn of the main loop. The removal operation
// may outlive the observable.
class ChangeAnnouncer {
public:
    ChangeAnnouncer() : m_observers(std::make_shared<Observers>()) {}
    ChangeAnnouncer(const ChangeAnnouncer&) = delete;
    ChangeAnnouncer& operator=(const ChangeAnnouncer&) = delete;

    CancelOperation observe(std::function<void()> willChange) {
        const std::uint64_t id = ++m_observers->lastId;
        m_observers->callbacks.emplace(id, std::move(willChange));
        std::weak_ptr<Observers> weak = m_observers;
        return [weak, id] {
            if (auto observers = weak.lock()) {
                observers->callbacks.erase(id);
            }
        };
    }

    // Calls every observer; an observer may remove itself or others while this runs.
    void announce() const {
        const std::shared_ptr<Observers> observers = m_observers;
        std::vector<std::uint64_t> ids;
        ids.reserve(observers->callbacks.size());
        for (const auto& entry : observers->callbacks) {
            ids.push_back(entry.first);
        }
        for (const std::uint64_t id : ids) {
            const auto found = observers->callbacks.find(id);
            if (found != observers->callbacks.end()) {
                const std::function<void()> callback = found->second;
                callback();
            }
        }
    }

private:
    struct Observers {
        std::uint64_t lastId = 0;
        std::map<std::uint64_t, std::function<void()>> callbacks;
    };
    std::shared_ptr<Observers> m_observers;
};

// A published value: observers receive each new value just before it replaces the old one.
template <class T>
class Published {
public:
    explicit Published(T initial = T{}) : m_value(std::move(initial)) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    const T& value() const { return m_value; }
    // Announces and stores `next`, even when it equals the current value (callers filter where it matters).
    void set(T next) {
        for (const auto& entry : snapshotObservers()) {
            entry(next);
        }
        m_value = std::move(next);
    }
    CancelOperation observe(std::function<void(const T& newValue)> willChange) {
        const std::uint64_t id = ++m_observers->lastId;
        m_observers->callbacks.emplace(id, std::move(willChange));
        std::weak_ptr<Observers> weak = m_observers;
        return [weak, id] {
            if (auto observers = weak.lock()) {
                observers->callbacks.erase(id);
            }
        };
    }

private:
    struct Observers {
        std::uint64_t lastId = 0;
        std::map<std::uint64_t, std::function<void(const T&)>> callbacks;
    };
    // Observers may add or remove observers while being called; they see the list as it was.
    std::vector<std::function<void(const T&)>> snapshotObservers() const {
        std::vector<std::function<void(const T&)>> callbacks;
        callbacks.reserve(m_observers->callbacks.size());
        for (const auto& entry : m_observers->callbacks) {
            callbacks.push_back(entry.second);
        }
        return callbacks;
    }

    T m_value;
    std::shared_ptr<Observers> m_observers = std::make_shared<Observers>();
};

// Gives callbacks a weak hold on their owner: a callback captures weak(), and does nothing once the owner
// (and with it this token) is gone.
class Lifetime {
public:
    Lifetime() : m_token(std::make_shared<char>(0)) {}
    Lifetime(const Lifetime&) = delete;
    Lifetime& operator=(const Lifetime&) = delete;
    std::weak_ptr<void> weak() const { return m_token; }

private:
    std::shared_ptr<char> m_token;
};

} // namespace calmora
