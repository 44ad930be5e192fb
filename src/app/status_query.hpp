#pragma once
// The --query client: asks a running server for its status report and prints it.

#include <cstdint>
#include <cstdio>
#include <string_view>

namespace quorvane {

inline constexpr uint16_t QUERY_DEFAULT_PORT = 47200;
inline constexpr int QUERY_ATTEMPTS = 3;         // requests sent at most
inline constexpr uint64_t QUERY_WAIT_MS = 1000;  // wait for an answer after each request
inline constexpr int32_t QUERY_POLL_MS = 100;    // longest single socket wait

// Sends up to three StatusRequests to HOST[:PORT] and writes the first
// acceptable report to `out`. Returns the exit code: 0 when the report was
// written and flushed, 1 otherwise (messages go to `err`).
int run_status_query(std::string_view target, std::FILE* out, std::FILE* err);
int run_status_query(std::string_view target);  // standard output and standard error

}  // namespace quorvane
