#pragma once
// HOST[:PORT] texts: splitting and IPv4 resolution.

#include <cstdint>
#include <string>
#include <string_view>

#include "net/endpoint.hpp"

namespace quorvane {

struct HostPort {
    std::string host;
    uint16_t port = 0;
    bool ok = false;  // the text is well formed
};

HostPort parse_host_port(std::string_view text, uint16_t default_port);

// Resolves HOST or HOST:PORT to one IPv4 endpoint; on failure `error` holds the message.
bool resolve_address(std::string_view text, uint16_t default_port, Endpoint& out, std::string& error);

}  // namespace quorvane
