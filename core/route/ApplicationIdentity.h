#pragma once

#include <string_view>

namespace calmora {

inline constexpr std::string_view applicationIdentifier = "org.calmora.Calmora";
// Every private route device's UID (and on PipeWire every node the route creates) starts with this, so the
// device monitor can keep them out of the output list.
inline constexpr std::string_view aggregateUIDPrefix = "org.calmora.Calmora.aggregate.";

} // namespace calmora
