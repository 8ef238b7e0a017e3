#include "QtMainLoop.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <climits>
#include <cmath>

namespace calmora {

namespace {

// QTimer counts whole milliseconds in an int. Negative and NaN delays count as 0; anything past INT_MAX
// milliseconds (about 24 days) is capped rather than wrapping round to a negative interval.
int toMilliseconds(double seconds) {
    if (!(seconds > 0)) {
        return 0;
    }
    const double milliseconds = std::round(seconds * 1000.0);
    return milliseconds >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(milliseconds);
}

} // namespace

QtMainLoop::QtMainLoop() : m_context(std::make_unique<QObject>()) {}

QtMainLoop::~QtMainLoop() = default;

void QtMainLoop::post(std::function<void()> work) {
    Q_ASSERT(QThread::currentThread() == m_context->thread());
    // A queued call always goes through the event queue, even on the loop's own thread; it is dropped
    // with the context if the loop is destroyed first.
    QMetaObject::invokeMethod(
        m_context.get(),
        [context = m_context.get(), work = std::move(work)] {
            Q_ASSERT(QThread::currentThread() == context->thread());
            Q_UNUSED(context);
            work();
        },
        Qt::QueuedConnection);
}

CancelOperation QtMainLoop::schedule(double afterSeconds, std::function<void()> work) {
    return startTimer(toMilliseconds(afterSeconds), true, std::move(work));
}

CancelOperation QtMainLoop::repeat(double intervalSeconds, std::function<void()> tick) {
    // Menus (QMenu::exec) and drags run nested Qt event loops, which dispatch timers like the main one does,
    // so the ticks keep coming while the user tracks a menu. At least 1 ms, so that a zero interval cannot
    // turn into a timer that fires on every pass of the loop.
    return startTimer(std::max(1, toMilliseconds(intervalSeconds)), false, std::move(tick));
}

CancelOperation QtMainLoop::startTimer(int intervalMilliseconds, bool singleShot,
                                       std::function<void()> work) {
    Q_ASSERT(QThread::currentThread() == m_context->thread());
    auto* timer = new QTimer(m_context.get());
    timer->setTimerType(Qt::PreciseTimer);
    timer->setSingleShot(singleShot);
    timer->setInterval(intervalMilliseconds);
    // Shared, so that work that deletes its own timer (by cancelling it or by destroying the loop) keeps
    // running on its own reference to itself.
    auto shared = std::make_shared<const std::function<void()>>(std::move(work));
    QObject::connect(timer, &QTimer::timeout, timer, [timer, shared] {
        Q_ASSERT(QThread::currentThread() == timer->thread());
        const std::shared_ptr<const std::function<void()>> keep = shared;
        if (timer->isSingleShot()) {
            // Not delete: the timer is still emitting. Without this, every fired timer would stay a child of
            // the context until the loop goes away.
            timer->deleteLater();
        }
        (*keep)();
    });
    timer->start();

    // The timer may be gone when this runs: deleted after firing, by an earlier cancel, or with the loop.
    return [guard = QPointer<QTimer>(timer)] {
        if (QTimer* const live = guard.data()) {
            live->stop();
            // deleteLater, because the caller may be this timer's own work, and a second call (while the
            // deletion is pending) just stops and schedules it again, which is harmless.
            live->deleteLater();
        }
    };
}

} // namespace calmora
