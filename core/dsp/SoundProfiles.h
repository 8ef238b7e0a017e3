#pragma once

#include "DSPProfile.h"
#include "SettingsRecords.h"

namespace calmora {

// The processor settings for one output's profile. Pure: reads mode, intensity, dialogueClarity, volume and
// muted only.
DSPProfile dspProfile(const DeviceProfile& profile);

} // namespace calmora
