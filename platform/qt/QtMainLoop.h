#pragma once

#include "MainLoop.h"

#include <memory>

class QObject;

namespace calmora {

// The main loop on Qt's event loop: posted work is a queued call, scheduled work a single-shot timer and a
// repeating timer a QTimer, all owned by one context object on the thread that creates the loop. Create it
// on the thread that runs the Qt event loop, after the QCoreApplication; use it and call its cancel
// operations on that thread only. Work that is still waiting when the loop is destroyed never runs.
class QtMainLoop : public MainLoop {
public:
    QtMainLoop();
    ~QtMainLoop() override;
    QtMainLoop(const QtMainLoop&) = delete;
    QtMainLoop& operator=(const QtMainLoop&) = delete;

    void post(std::function<void()> work) override;
    CancelOperation schedule(double afterSeconds, std::function<void()> work) override;
    CancelOperation repeat(double intervalSeconds, std::function<void()> tick) override;

private:
    CancelOperation startTimer(int intervalMilliseconds, bool singleShot, std::function<void()> work);

    // Parent of every timer and receiver of every queued call: deleting it drops all waiting work.
    std::unique_ptr<QObject> m_context;
};

} // namespace calmora
