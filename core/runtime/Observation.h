#pragma once

#include "MainLoop.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace calmora {

// A list of observer callbacks. Removal operations may outlive the list. While the observers are being
// notified, an observer may remove itself or others (a removed one is not called any more) or add new ones
// (called from the next notification on).
template <class... Args>
class ObserverList {
public:
    ObserverList() = default;
    ObserverList(const ObserverList&) = delete;
    ObserverList& operator=(const ObserverList&) = delete;

    CancelOperation add(std::function<void(const Args&...)> callback) {
        const std::uint64_t id = ++m_observers->lastId;
        m_observers->callbacks.emplace(id, std::move(callback));
        std::weak_ptr<Observers> weak = m_observers;
        return [weak, id] {
            if (auto observers = weak.lock()) {
                observers->callbacks.erase(id);
            }
        };
    }

    void notify(const Args&... args) const {
        // Held here too: an observer may destroy the list's owner.
        const std::shared_ptr<Observers> observers = m_observers;
        std::vector<std::uint64_t> ids;
        ids.reserve(observers->callbacks.size());
        for (const auto& entry : observers->callbacks) {
            ids.push_back(entry.first);
        }
        for (const std::uint64_t id : ids) {
            const auto found = observers->callbacks.find(id);
            if (found != observers->callbacks.end()) {
                const std::function<void(const Args&...)> callback = found->second;
                callback(args...);
            }
        }
    }

private:
    struct Observers {
        std::uint64_t lastId = 0;
        std::map<std::uint64_t, std::function<void(const Args&...)>> callbacks;
    };
    std::shared_ptr<Observers> m_observers = std::make_shared<Observers>();
};

// The observers of one observable object. An observable announces each change just before it makes it;
// observers that are not views schedule a re-read on a later turn of the main loop.
class ChangeAnnouncer {
public:
    CancelOperation observe(std::function<void()> willChange) {
        return m_observers.add(std::move(willChange));
    }
    void announce() const { m_observers.notify(); }

private:
    ObserverList<> m_observers;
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
        m_observers.notify(next);
        m_value = std::move(next);
    }
    CancelOperation observe(std::function<void(const T& newValue)> willChange) {
        return m_observers.add(std::move(willChange));
    }

private:
    T m_value;
    ObserverList<T> m_observers;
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

// Work run on a later turn of the loop, once for however many requests came before that turn: a view that
// re-reads its model after the model announced a change (the announcement comes before the change). Never
// runs after this object is gone.
class DeferredCall {
public:
    DeferredCall(MainLoop& loop, std::function<void()> work) : m_loop(loop), m_work(std::move(work)) {}
    DeferredCall(const DeferredCall&) = delete;
    DeferredCall& operator=(const DeferredCall&) = delete;

    void request() {
        if (m_pending) {
            return;
        }
        m_pending = true;
        m_loop.post([this, alive = m_lifetime.weak()] {
            if (alive.expired()) {
                return;
            }
            m_pending = false;
            m_work();
        });
    }
    bool isPending() const { return m_pending; }

private:
    MainLoop& m_loop;
    std::function<void()> m_work;
    bool m_pending = false;
    Lifetime m_lifetime;
};

} // namespace calmora
