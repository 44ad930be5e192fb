/*
 * Turns an address text into an IPv4 endpoint in host byte order. The text is first split at its
 * last colon and checked for form alone; only then is the host looked up, and the port comes from
 * the split, not from the lookup.
 */
#include "net/address.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace quorvane {

HostPort parse_host_port(std::string_view text, uint16_t default_port) {
    HostPort result;
    result.port = default_port;
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        result.host = std::string(text);
        result.ok = !result.host.empty();
        return result;
    }
    result.host = std::string(text.substr(0, colon));
    const std::string_view port_text = text.substr(colon + 1);
    // Five digits give at most 99999, so the sum below cannot overflow. A return from here on
    // leaves `ok` false, with the host filled in and the default port.
    if (port_text.empty() || port_text.size() > 5) return result;
    uint32_t port = 0;
    for (char c : port_text) {
        if (c < '0' || c > '9') return result;
        port = port * 10 + static_cast<uint32_t>(c - '0');
    }
    // An explicit port 0 is refused; `default_port` is not checked.
    if (port < 1 || port > 65535) return result;
    result.port = static_cast<uint16_t>(port);
    result.ok = !result.host.empty();
    return result;
}

bool resolve_address(std::string_view text, uint16_t default_port, Endpoint& out, std::string& error) {
    const HostPort parsed = parse_host_port(text, default_port);
    if (!parsed.ok) {
        error = "bad address \"" + std::string(text) + "\" (HOST or HOST:PORT)";
        return false;
    }
    const std::string not_found = "cannot find the address of \"" + parsed.host + "\"";
    // The C lookup would stop at a NUL byte and resolve some other, shorter name.
    if (parsed.host.find('\0') != std::string::npos) {
        error = not_found;
        return false;
    }
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    // IPv4 only, so that an entry can be copied into a sockaddr_in below.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* results = nullptr;
    if (getaddrinfo(parsed.host.c_str(), nullptr, &hints, &results) != 0 || results == nullptr ||
        results->ai_addr == nullptr || results->ai_addrlen < sizeof(sockaddr_in)) {
        if (results != nullptr) freeaddrinfo(results);
        error = not_found;
        return false;
    }
    // Only the first entry is used, copied out before the list is freed.
    sockaddr_in address;
    std::memcpy(&address, results->ai_addr, sizeof address);
    freeaddrinfo(results);
    out.address = ntohl(address.sin_addr.s_addr);
    out.port = parsed.port;
    return true;
}

}  // namespace quorvane
