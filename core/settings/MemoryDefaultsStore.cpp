/*
 * A key can have a value, a write refusal and a read problem, each held independently of the
 * others. Reads consult the problem before the value, while writes consult only the refusal. A
 * write to a key with a read problem therefore succeeds and is counted, yet stays hidden from
 * data().
 */
#include "MemoryDefaultsStore.h"

#include <utility>

namespace calmora {

std::optional<std::string> MemoryDefaultsStore::data(std::string_view key) {
    if (m_readProblems.contains(key)) {
        return std::nullopt;
    }
    const auto found = m_values.find(key);
    if (found == m_values.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::optional<std::string> MemoryDefaultsStore::readProblem(std::string_view key) const {
    const auto found = m_readProblems.find(key);
    if (found == m_readProblems.end()) {
        return std::nullopt;
    }
    return found->second;
}

bool MemoryDefaultsStore::setData(std::string_view key, std::string_view bytes) {
    if (m_failingKeys.contains(key)) {
        return false;
    }
    m_values.insert_or_assign(std::string(key), std::string(bytes));
    ++m_writeCount;
    return true;
}

void MemoryDefaultsStore::failWrites(std::string_view key) {
    m_failingKeys.emplace(key);
}

void MemoryDefaultsStore::allowWrites(std::string_view key) {
    // Before C++23 std::set::erase takes no string_view key, so the entry is erased by iterator;
    // an absent key changes nothing.
    const auto found = m_failingKeys.find(key);
    if (found != m_failingKeys.end()) {
        m_failingKeys.erase(found);
    }
}

void MemoryDefaultsStore::failReads(std::string_view key, std::string problem) {
    m_readProblems.insert_or_assign(std::string(key), std::move(problem));
}

} // namespace calmora
