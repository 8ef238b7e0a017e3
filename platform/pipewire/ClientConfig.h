#pragma once

// The client library's configuration for a context of ours (PW_KEY_CONFIG_NAME).

#include <cstring>
#include <pipewire/pipewire.h>

namespace calmora::pipewire {

// PipeWire 0.3 gives a client's data thread realtime priority only with client-rt.conf; from 1.0 on
// client.conf does so itself, and asking for the old name is deprecated (and warned about on stderr). What
// counts is the library loaded at run time, not the headers we were built with.
inline const char* clientConfigName(bool realtime) {
    const bool realtimeInPlainConfig = std::strncmp(pw_get_library_version(), "0.", 2) != 0;
    return realtime && !realtimeInPlainConfig ? "client-rt.conf" : "client.conf";
}

} // namespace calmora::pipewire
