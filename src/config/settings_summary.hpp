#pragma once
#include <string>

#include "config/settings.hpp"

namespace quorvane {

// The one-line summary of the effective settings shown in the start-up line.
std::string settings_summary(const Settings& settings);

}  // namespace quorvane
