/*
 * Carries the server's rooms and clients over a restart through one state file; an empty path in
 * the settings turns both directions off. Saving stamps the state with three clocks and the boot
 * id, encodes it and writes it. Loading uses those stamps to work out how long the server was
 * down, and sets the clock offset so that core time goes on from the saved value instead of
 * starting over. The file is taken away before its state is restored, so one file is applied at
 * most once.
 */
#include "app/carried_state.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "app/log.hpp"
#include "core/server.hpp"
#include "core/state_capture.hpp"
#include "core/state_file.hpp"

namespace quorvane {

namespace {

// Tells whether two processes share one monotonic clock: the kernel's id of
// the current boot. Empty when the system does not say.
std::string boot_id() {
    // If the file cannot be opened, getline leaves the string empty, which the caller treats as an
    // unknown boot; so does an id longer than 64 characters.
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id.size() <= 64 ? id : std::string();
}

int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string sizes(const StateImage& image) {
    size_t members = 0;
    for (const Room& room : image.rooms) members += room.members.size();
    return std::to_string(image.rooms.size()) + " rooms, " + std::to_string(members) + " members, " +
           std::to_string(image.clients.size()) + " clients";
}

}  // namespace

// Returns false only when the file cannot be read. A missing, rejected or unremovable file still
// returns true, and the server starts empty.
bool load_carried_state(const Settings& settings, Server& server, CoreClock& clock) {
    const std::string& path = settings.state_file;
    if (path.empty()) return true;
    const auto started = std::chrono::steady_clock::now();
    StateLoadResult loaded = read_state_file(path, state_limits(settings));
    switch (loaded.outcome) {
        case StateLoad::no_file:
            return true;
        case StateLoad::cannot_read:
            log_line("cannot read " + path + ": " + loaded.reason);
            return false;
        case StateLoad::rejected:
            log_line("state file " + path + " rejected (" + loaded.reason + "): " +
                     (loaded.renamed_aside ? "renamed to " + path + ".rejected" : "could not rename it aside") +
                     ", starting empty");
            return true;
        case StateLoad::loaded:
            break;
    }
    StateImage& image = loaded.image;

    // How long ago it was saved: exactly, by the monotonic clock, when this
    // process runs in the same boot; else by the wall clock (never negative).
    const uint64_t raw_now = monotonic_ms();
    // Two empty ids would compare equal, so an unknown boot is ruled out first. The last test
    // keeps the unsigned subtraction below from wrapping.
    const bool same_boot = !image.boot_id.empty() && image.boot_id == boot_id() && raw_now >= image.saved_monotonic_ms;
    const int64_t wall_passed = wall_ms() - image.saved_wall_ms;
    const uint64_t passed_ms = std::min<uint64_t>(STATE_MAX_CLOCK_MS, 
        same_boot ? raw_now - image.saved_monotonic_ms : static_cast<uint64_t>(wall_passed > 0 ? wall_passed : 0));
    const uint64_t core_now = image.saved_core_ms + passed_ms;
    // With 100000 saved, 2000 passed and a raw clock of 5000, core time is 102000 and the offset
    // 97000. When the raw clock is ahead of core time, the unsigned difference wraps and the cast
    // makes it negative.
    clock.offset_ms = static_cast<int64_t>(core_now - raw_now);

    const uint64_t member_limit_ms = static_cast<uint64_t>(settings.member_timeout) * 1000;
    // With a member_timeout of 5, rooms saved exactly 5000 ms ago are kept and those at 5001 ms
    // are dropped.
    if (passed_ms > member_limit_ms && !image.rooms.empty()) {
        log_line("state file " + path + " was saved " + fixed(static_cast<double>(passed_ms) / 1000.0, 0) +
                 " s ago, longer than member_timeout: its " + std::to_string(image.rooms.size()) +
                 " rooms are not carried over");
        drop_rooms(image);
    }
    // Counted after rooms may have been dropped and before the image is moved from, so the log
    // tells what is really restored.
    const std::string what = sizes(image);
    // Taken before it is applied and the port served: a crash later must not
    // bring this state back at the next start, over what happened meanwhile.
    std::string error;
    if (!take_state_file(path, error)) {
        log_line("state file " + path + " cannot be removed or renamed (" + error +
                 "): starting empty rather than load it again at the next start");
        // The offset was already set for the saved state; with nothing restored, core time follows
        // the raw clock.
        clock.offset_ms = 0;
        return true;
    }
    restore_state(server, std::move(image), core_now);
    log_line("state loaded from " + path + ": " + what + " (saved " +
             fixed(static_cast<double>(passed_ms) / 1000.0, 1) + " s ago, " +
             (same_boot ? "same boot" : "another boot") + ") in " + fixed(ms_since(started), 1) + " ms");
    return true;
}

// A failed write is only logged, so the caller gets no sign of it.
void save_carried_state(const Settings& settings, const Server& server, const CoreClock& clock) {
    const std::string& path = settings.state_file;
    if (path.empty()) return;
    const auto started = std::chrono::steady_clock::now();
    // Written from the server's own records, with no copy of them.
    StateImage head;
    // The view refers to the server's records and to head, so the stamps set below reach the
    // encoder, and the server must not change until encoding is done.
    const StateView view = view_state(server, head);
    const uint64_t raw_now = monotonic_ms();
    head.saved_monotonic_ms = raw_now;
    // Never saves a time before the latest one the server has seen: raw 5000 plus offset 97000
    // gives 102000, but a latest time of 102300 wins.
    head.saved_core_ms = std::max<uint64_t>(raw_now + static_cast<uint64_t>(clock.offset_ms), server.latest_ms());
    head.saved_wall_ms = wall_ms();
    head.boot_id = boot_id();
    const StateBytes bytes = encode_state(view);
    const double encoded_ms = ms_since(started);
    std::string error;
    if (!write_state_file(path, bytes, &error)) {
        log_line("cannot write " + path + ": " + error);
        return;
    }
    const std::string what = std::to_string(view.rooms.size()) + " rooms, " +
                             std::to_string(view.members) + " members, " +
                             std::to_string(view.clients.size()) + " clients";
    log_line("state saved to " + path + ": " + what + " in " + fixed(ms_since(started), 1) + " ms (" +
             fixed(static_cast<double>(bytes.size()) / 1e6, 1) + " MB, encoded in " + fixed(encoded_ms, 1) + " ms)");
}

}  // namespace quorvane
