#pragma once
#include <cstddef>
#include <string>

#include "config/settings.hpp"

namespace quorvane {

// A settings file holds a few hundred bytes; the bound keeps a wrong path
// (a log, a disk image) from filling memory.
inline constexpr size_t SETTINGS_FILE_MAX_BYTES = 1024 * 1024;

// Reads a file of "key = value" lines into `settings`. Returns false with the
// message (prefixed with the path and line number) at the first bad line;
// lines before it stay applied. Only a regular file of at most
// SETTINGS_FILE_MAX_BYTES is read ("cannot read PATH: REASON" otherwise).
bool load_settings_file(const std::string& path, Settings& settings, std::string& error);

}  // namespace quorvane
