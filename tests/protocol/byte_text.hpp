#pragma once
// Test helpers that spell datagrams as hex text, so a golden vector reads like
// the byte table it is checked against.

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::test {

using Bytes = std::vector<uint8_t>;

// "51 56 4E 52" -> {0x51, 0x56, 0x4E, 0x52}; spaces are ignored.
inline Bytes hex(std::string_view text) {
    Bytes out;
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c == ' ') continue;
        else throw std::invalid_argument("bad hex text");
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd hex text");
    return out;
}

inline Bytes ascii(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes repeat(uint8_t byte, size_t count) { return Bytes(count, byte); }

// Joins pieces into one datagram.
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The header of a message of the given type number.
inline Bytes header(uint8_t type) { return {0x51, 0x56, 0x4E, 0x52, type, 0x01}; }

}  // namespace quorvane::test
