#pragma once

namespace calmora {

// The three keyboard volume keys the application can take over.
enum class VolumeKey { up, down, mute };

} // namespace calmora
