#pragma once

#include "DefaultsStore.h"

#include <functional>
#include <map>
#include <set>
#include <string>

namespace calmora {

// Defaults kept in memory, for tests: counts the writes, can refuse writes to chosen keys and can fail the
// reads of chosen keys.
class MemoryDefaultsStore final : public DefaultsStore {
public:
    std::optional<std::string> data(std::string_view key) override;
    std::optional<std::string> readProblem(std::string_view key) const override;
    bool setData(std::string_view key, std::string_view bytes) override;

    // Successful writes since construction.
    int writeCount() const { return m_writeCount; }

    // Writes to key fail and leave its bytes as they are, until allowWrites(key).
    void failWrites(std::string_view key);
    void allowWrites(std::string_view key);

    // Reads of key find nothing and report `problem`, as a store reports bytes it could not read; what is
    // stored under key stays.
    void failReads(std::string_view key, std::string problem);

private:
    std::map<std::string, std::string, std::less<>> m_values;
    std::set<std::string, std::less<>> m_failingKeys;
    std::map<std::string, std::string, std::less<>> m_readProblems;
    int m_writeCount = 0;
};

} // namespace calmora
