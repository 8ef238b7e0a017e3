#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace calmora {

// User-perceived characters of UTF-8 text: the extended grapheme clusters of Unicode Standard Annex #29
// (without the Indic conjunct rule of Unicode 15.1). A byte that is not part of valid UTF-8 counts as one
// character of its own.

// The byte offset where the cluster that starts at `start` ends; text.size() at or past the end.
std::size_t graphemeClusterEnd(std::string_view text, std::size_t start);

std::vector<std::string_view> graphemeClusters(std::string_view text);

} // namespace calmora
