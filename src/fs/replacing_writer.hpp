#pragma once
// Replacing a file durably, as the statistics file is: a crash leaves
// either the old file or the new one.

#include <string>
#include <string_view>

namespace quorvane {

// Writes a new "<path>.tmp" (removing a stale one first, never following a
// link), syncs it, renames it over `path` and syncs the directory. True when
// `path` now holds exactly `bytes`. When only the directory sync failed (a
// directory that may be written but not read), the result is still true and
// `unsynced`, when given, says which directory and why.
// On failure `error`, when given, says why ("permission denied", or the step
// and why).
bool write_file_replacing(const std::string& path, std::string_view bytes, std::string* unsynced = nullptr,
                          std::string* error = nullptr);

}  // namespace quorvane
