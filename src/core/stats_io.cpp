#include "core/stats_io.hpp"

#include "core/server.hpp"

namespace quorvane {

LoadOutcome load_stats(Server& server, const std::string& path) {
    const LoadOutcome outcome = load_stats(path, server.stats);
    ++server.stats_version;  // the report's most-played lines are rebuilt
    return outcome;
}

void save_stats(const Settings& settings, Server& server) {
    if (!save_stats(settings.stats_file, server.stats, server.stats_dirty) && server.log_sink) {
        server.log_sink("cannot write " + settings.stats_file);
    }
}

}  // namespace quorvane
