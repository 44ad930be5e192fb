#pragma once
// The server's status report, asked for over UDP, as key -> value.

#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <string>

namespace quorvane::loadtool {

// Asks up to three times (300 ms each); empty when nothing answered.
std::map<std::string, uint64_t> query_status(const sockaddr_in& server);

}  // namespace quorvane::loadtool
