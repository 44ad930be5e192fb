#pragma once
// The state file on disk. Written like the statistics file (a new temporary
// file, synced, renamed over the old one, the directory synced), but
// readable by its owner only: it holds every player's session and every
// room's password hash. Read through a mapping of the file, within a bound
// that the settings give, and renamed aside to "<path>.rejected" when it
// cannot be taken whole.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/state_codec.hpp"
#include "core/state_image.hpp"

namespace quorvane {

struct Settings;

enum class StateLoad {
    no_file,      // nothing to carry over
    cannot_read,  // exists but cannot be read (permissions, I/O error)
    rejected,     // damaged, of an unknown version, too large or inconsistent; renamed aside
    loaded,
};

// The file's mode, whatever the umask.
inline constexpr unsigned STATE_FILE_MODE = 0600;

struct StateLoadResult {
    StateLoad outcome = StateLoad::no_file;
    std::string reason;          // why it could not be read or was rejected
    bool renamed_aside = false;  // rejected and now at "<path>.rejected"
    StateImage image;            // when loaded
};

// What a server with `settings` can hold: max_rooms rooms of at most
// max_room_size members, a client record for each member and the idle ones.
StateLimits state_limits(const Settings& settings);

// Reads, checks and decodes the file at `path`; a file larger than
// `limits` allow is refused before it is read. The file stays in place when
// loaded (see take_state_file).
StateLoadResult read_state_file(const std::string& path, const StateLimits& limits = {});

// Removes the loaded file at `path`, or when that fails renames it to
// "<path>.loaded", so that no later start loads it again. False, with the
// reason in `error`, when neither can be done.
bool take_state_file(const std::string& path, std::string& error);

// True when `path` now holds the image, with mode STATE_FILE_MODE. On
// failure `error` says why ("no space left on device"). The file is written
// to "<path>.tmp" and renamed over `path`, so that a process killed during
// the write leaves whatever `path` held, but not synced: it exists only for
// the start that follows the stop, and a power failure in between may leave
// it damaged (its checksum refuses it, and the server starts empty) or
// missing (the server starts empty).
bool write_state_file(const std::string& path, const StateImage& image, std::string* error = nullptr);
// As above, for bytes already encoded.
bool write_state_file(const std::string& path, const StateBytes& bytes, std::string* error = nullptr);

}  // namespace quorvane
