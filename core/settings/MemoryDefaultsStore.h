#pragma once

#include "DefaultsStore.h"

#include <functional>
#include <map>
#include <set>
#include <string>

namespace calmora {

// Defaults kept in memory, for tests: counts the writes and can refuse writes to chosen keys.
class MemoryDefaultsStore final : public DefaultsStore {
public:
    std::optional<std::string> data(std::string_view key) const override;
    bool setData(std::string_view key, std::string_view bytes) override;

    // Successful writes since construction.
    int writeCount() const { return m_writeCount; }

    // Writes to key fail and leave its bytes as they are, until allowWrites(key).
    void failWrites(std::string_view key);
    void allowWrites(std::string_view key);

private:
    std::map<std::string, std::string, std::less<>> m_values;
    std::set<std::string, std::less<>> m_failingKeys;
    int m_writeCount = 0;
};

} // namespace calmora
