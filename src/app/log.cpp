#include "app/log.hpp"

#include <cstdio>

namespace quorvane {

void log_line(const std::string& line) {
    // One fprintf per line, so that a line is never split by another writer's output.
    std::fprintf(stderr, "quorvane-server: %s\n", line.c_str());
    std::fflush(stderr);
}

LogSink process_log_sink() {
    return [](const std::string& line) { log_line(line); };
}

}  // namespace quorvane
