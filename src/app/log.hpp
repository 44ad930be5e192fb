#pragma once
// The process's log: one line per call on standard error, flushed at once.

#include <string>

#include "core/server.hpp"

namespace quorvane {

// Writes "quorvane-server: " + line + "\n" to standard error and flushes it.
void log_line(const std::string& line);

// The sink handed to the core; forwards to log_line.
LogSink process_log_sink();

}  // namespace quorvane
