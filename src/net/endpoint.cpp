/*
 * Formats IPv4 addresses as dotted decimal, and endpoints with the port added.
 */
#include "net/endpoint.hpp"

namespace quorvane {

std::string address_to_text(uint32_t address) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (shift != 24) text += '.';
        text += std::to_string((address >> shift) & 0xFFu);
    }
    return text;
}

std::string endpoint_to_text(const Endpoint& e) {
    return address_to_text(e.address) + ":" + std::to_string(e.port);
}

}  // namespace quorvane
