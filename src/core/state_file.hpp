#pragma once
// The state file on disk: written like the statistics file (a temporary
// file, synced, renamed over the old one, the directory synced), read whole,
// and renamed aside to "<path>.rejected" when it cannot be taken whole.

#include <string>

#include "core/state_image.hpp"

namespace quorvane {

enum class StateLoad {
    no_file,      // nothing to carry over
    cannot_read,  // exists but cannot be read (permissions, I/O error)
    rejected,     // damaged, of an unknown version or inconsistent; renamed aside
    loaded,
};

struct StateLoadResult {
    StateLoad outcome = StateLoad::no_file;
    std::string reason;         // why it was rejected
    bool renamed_aside = false;  // rejected and now at "<path>.rejected"
    StateImage image;            // when loaded
};

StateLoadResult read_state_file(const std::string& path);

// True when `path` now durably holds the image.
bool write_state_file(const std::string& path, const StateImage& image);

}  // namespace quorvane
