#pragma once
// Replacing a file durably, as the statistics and state files are: a crash
// leaves either the old file or the new one.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvane {

// The permission bits of the new file.
struct NewFileMode {
    unsigned bits = 0644;
    // Set exactly `bits`, whatever the umask; otherwise the umask may take
    // bits away.
    bool exact = false;
};

// Writes a new "<path>.tmp" (removing a stale one first, never following a
// link) with `mode`, handing each written stretch to the disk as it goes,
// syncs it, renames it over `path` and syncs the directory. True when `path`
// now holds exactly `bytes`. When only the directory sync failed (a
// directory that may be written but not read), the result is still true and
// `unsynced`, when given, says which directory and why.
// On failure `error`, when given, says why ("permission denied", or the step
// and why).
bool write_file_replacing(const std::string& path, std::span<const uint8_t> bytes, NewFileMode mode,
                          std::string* unsynced = nullptr, std::string* error = nullptr);

// As above, for text, with the default mode.
inline bool write_file_replacing(const std::string& path, std::string_view bytes, std::string* unsynced = nullptr,
                                 std::string* error = nullptr) {
    const std::span<const uint8_t> raw(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return write_file_replacing(path, raw, NewFileMode{}, unsynced, error);
}

}  // namespace quorvane
