#pragma once
#include <string>

#include "config/settings.hpp"

namespace quorvane {

// Reads a file of "key = value" lines into `settings`. Returns false with the
// message (prefixed with the path and line number) at the first bad line;
// lines before it stay applied.
bool load_settings_file(const std::string& path, Settings& settings, std::string& error);

}  // namespace quorvane
