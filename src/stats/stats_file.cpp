// Reading, loading and saving the statistics file.

#include "stats/stats_file.hpp"

#include <atomic>

#include "fs/replacing_writer.hpp"

namespace quorvane {

namespace {

// Set once the failed directory sync has been reported: it is reported once
// per process, not at every save.
std::atomic<bool> directory_sync_warned{false};

}  // namespace

ReadResult read_text_file(const std::string& path, std::string& out, std::string* reason) {
    std::string why;
    const ReadResult result = read_regular_file(path, STATS_FILE_MAX_BYTES, out, why);
    // `reason` is overwritten after a successful read too, so the result, not the text, tells
    // whether the read failed.
    if (reason != nullptr) *reason = why;
    return result;
}

LoadOutcome load_stats(const std::string& path, GameStats& stats, std::string* reason) {
    std::string text;
    switch (read_text_file(path, text, reason)) {
        case ReadResult::missing:
            return LoadOutcome::no_file;
        case ReadResult::error:
            return LoadOutcome::cannot_read;
        case ReadResult::ok:
            break;
    }
    // `stats` changes only on `loaded`: the early returns never touch it, and a failed parse
    // leaves it as it was.
    return parse_stats_json(text, stats) ? LoadOutcome::loaded : LoadOutcome::not_readable;
}

bool save_stats(const std::string& path, const GameStats& stats, bool& dirty, std::string* warning,
                std::string* error) {
    if (path.empty() || !dirty) return true;
    std::string unsynced;
    if (!write_file_replacing(path, stats_to_json(stats), &unsynced, error)) return false;
    // Cleared only after the write succeeded, so a failed save leaves the flag set and the next
    // call tries again.
    dirty = false;
    // The exchange comes last, so a call without a `warning` string does not use up the single
    // report; being atomic, it lets just one of several threads through.
    if (!unsynced.empty() && warning != nullptr && !directory_sync_warned.exchange(true)) {
        *warning = "warning: statistics saved to " + path + ", but cannot sync its " + unsynced +
                   " (a crash may bring back an older file; said once)";
    }
    return true;
}

}  // namespace quorvane
