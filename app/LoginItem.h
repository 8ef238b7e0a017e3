#pragma once

#include <optional>
#include <string>

namespace calmora {

// Starting the application at login. Main thread.
class LoginItem {
public:
    virtual ~LoginItem() = default;
    // Registers (true) or unregisters (false) the application; on failure returns a readable description
    // and leaves the previous registration as it was.
    virtual std::optional<std::string> setRegistered(bool registered) = 0;
    virtual bool isRegistered() const = 0;
};

} // namespace calmora
