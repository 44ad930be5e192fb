/*
 * Carries statistics between the Server and the statistics file, keeping the server's dirty mark
 * in step with each save.
 */
#include "core/stats_io.hpp"

#include "core/server.hpp"

namespace quorvane {

LoadOutcome load_stats(Server& server, const std::string& path, std::string* reason) {
    GameStats stats = server.stats();
    const LoadOutcome outcome = load_stats(path, stats, reason);
    // Handed back whatever the outcome; the copy started from the server's current stats.
    server.load_stats(std::move(stats));
    return outcome;
}

void save_stats(const Settings& settings, Server& server) {
    std::string warning, error;
    bool dirty = server.stats_dirty();
    const bool saved = save_stats(settings.stats_file, server.stats(), dirty, &warning, &error);
    // The flag as the save left it decides the mark, not the returned result.
    if (dirty) {
        server.mark_stats_unsaved();
    } else {
        server.mark_stats_saved();
    }
    if (!server.log_sink()) return;
    if (!saved) server.log_sink()("cannot write " + settings.stats_file + ": " + error);
    if (!warning.empty()) server.log_sink()(warning);
}

}  // namespace quorvane
