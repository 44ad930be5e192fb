#pragma once
// The IPv4 endpoint by which every peer is identified, and its text forms.

#include <cstdint>
#include <string>
#include <vector>

namespace quorvane {

struct Endpoint {
    uint32_t address = 0;  // host byte order: first dotted octet is the most significant byte
    uint16_t port = 0;     // host byte order
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// Bits 0-15 the port, bits 16-47 the address, the rest zero.
constexpr uint64_t endpoint_key(const Endpoint& e) {
    return (static_cast<uint64_t>(e.address) << 16) | e.port;
}

// True for an endpoint that may be answered: a source whose address is 0, the
// limited broadcast 255.255.255.255 or a multicast group (224.0.0.0/4), or
// whose port is 0, names no single peer, and a reply to it would reach none
// or many.
constexpr bool is_answerable(const Endpoint& e) {
    return e.address != 0 && e.address != 0xFFFFFFFFu && (e.address >> 28) != 0xE && e.port != 0;
}

std::string address_to_text(uint32_t address);   // "192.168.1.5"
std::string endpoint_to_text(const Endpoint& e); // "192.168.1.5:47200"

// One datagram the core wants sent; the core only appends these to a list.
struct OutgoingDatagram {
    Endpoint to;
    std::vector<uint8_t> bytes;
};

}  // namespace quorvane
