#pragma once
// The state file on disk: written like the statistics file (a temporary
// file, synced, renamed over the old one, the directory synced), read whole,
// and renamed aside to "<path>.rejected" when it cannot be taken whole.

#include <cstddef>
#include <string>

#include "core/state_image.hpp"

namespace quorvane {

enum class StateLoad {
    no_file,      // nothing to carry over
    cannot_read,  // exists but cannot be read (permissions, I/O error)
    rejected,     // damaged, of an unknown version or inconsistent; renamed aside
    loaded,
};

// The file holds the whole core state (about 400 bytes a room of two with
// their clients: 40 MB for 100 000 rooms); the bound keeps a wrong path from
// filling memory, far above what the largest server writes.
inline constexpr size_t STATE_FILE_MAX_BYTES = size_t{4} * 1024 * 1024 * 1024;

struct StateLoadResult {
    StateLoad outcome = StateLoad::no_file;
    std::string reason;         // why it could not be read or was rejected
    bool renamed_aside = false;  // rejected and now at "<path>.rejected"
    StateImage image;            // when loaded
};

StateLoadResult read_state_file(const std::string& path);

// True when `path` now holds the image. When only the directory could not
// be synced, still true, and `unsynced` says which directory and why.
bool write_state_file(const std::string& path, const StateImage& image, std::string* unsynced = nullptr);

}  // namespace quorvane
