#pragma once
// The core's state carried across a restart through the state file: loaded
// at start-up (and the core's clock set so that its time stamps keep their
// meaning), saved at a clean stop.

#include "app/clock.hpp"
#include "config/settings.hpp"

namespace quorvane {

class Server;

// When `state_file` is set and holds a state: replaces the server's state by
// it and sets `clock`. A damaged, unknown or inconsistent file is logged and
// renamed aside, and the server starts empty. False only when the file
// exists but cannot be read (start-up must end rather than overwrite it).
bool load_carried_state(const Settings& settings, Server& server, CoreClock& clock);

// When `state_file` is set: writes the server's state; a failure is logged.
void save_carried_state(const Settings& settings, const Server& server, const CoreClock& clock);

}  // namespace quorvane
