#pragma once

#include "MainLoop.h"

#include <functional>

namespace calmora {

// Tells when the application becomes the active one again, typically when the user comes back from the
// system's settings after granting a permission. Delivered on the main thread.
class ActivationSource {
public:
    virtual ~ActivationSource() = default;
    // The returned operation ends the observation; it may be called after the source is gone.
    virtual CancelOperation observeDidBecomeActive(std::function<void()> didBecomeActive) = 0;
};

} // namespace calmora
