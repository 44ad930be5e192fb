#pragma once
// Replacing a file, as the statistics and state files are: a process killed
// at any moment leaves either the old file or the new one, and a synced
// replacement (the default) keeps that promise through a power failure too.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvane {

// Whether the replacement waits for the disk. An unsynced one is as atomic
// for every process (the rename), but a power failure soon after it may leave
// the new file damaged or missing: only for a file whose loss then is harmless.
enum class Durability { synced, unsynced };

// The permission bits of the new file.
struct NewFileMode {
    unsigned bits = 0644;
    // Set exactly `bits`, whatever the umask; otherwise the umask may take
    // bits away.
    bool exact = false;
};

// Writes a new "<path>.tmp" (removing a stale one first, never following a
// link) with `mode`; synced, it hands each written stretch to the disk as it
// goes and syncs the file, renames it over `path` and syncs the directory;
// unsynced, it only renames the written file over `path`. True when `path`
// now holds exactly `bytes`. When only the directory sync failed (a
// directory that may be written but not read), the result is still true and
// `unsynced`, when given, says which directory and why.
// On failure `error`, when given, says why ("permission denied", or the step
// and why).
bool write_file_replacing(const std::string& path, std::span<const uint8_t> bytes, NewFileMode mode,
                          std::string* unsynced = nullptr, std::string* error = nullptr,
                          Durability durability = Durability::synced);
// As above, for the bytes of `parts` one after another.
bool write_file_replacing(const std::string& path, std::span<const std::span<const uint8_t>> parts,
                          NewFileMode mode, std::string* unsynced = nullptr, std::string* error = nullptr,
                          Durability durability = Durability::synced);

// As above, for text, with the default mode.
inline bool write_file_replacing(const std::string& path, std::string_view bytes, std::string* unsynced = nullptr,
                                 std::string* error = nullptr) {
    const std::span<const uint8_t> raw(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return write_file_replacing(path, raw, NewFileMode{}, unsynced, error);
}

}  // namespace quorvane
