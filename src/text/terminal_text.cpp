/*
 * Walks the text one UTF-8 sequence at a time and copies or escapes it. Asking for the sequence
 * length first is what tells a C1 byte standing alone from the same value inside a printable
 * character.
 */
#include "text/terminal_text.hpp"

#include <cstddef>
#include <cstdint>

#include "text/utf8.hpp"

namespace quorvane {

namespace {

bool is_control(uint8_t byte) {
    return (byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F || (byte >= 0x80 && byte <= 0x9F);
}

void append_escaped(std::string& out, uint8_t byte) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    // The high half comes first, so 0x1B becomes the four characters \x1B.
    out += "\\x";
    out += HEX[byte >> 4];
    out += HEX[byte & 0x0F];
}

}  // namespace

std::string escape_terminal_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const std::string_view rest = text.substr(i);
        const size_t length = utf8_sequence_length(rest);
        if (length == 2 && static_cast<uint8_t>(rest[0]) == 0xC2 && static_cast<uint8_t>(rest[1]) <= 0x9F) {
            // U+0080 to U+009F: a C1 control in its UTF-8 form.
            append_escaped(out, 0xC2);
            append_escaped(out, static_cast<uint8_t>(rest[1]));
        } else if (length > 1) {
            out.append(rest.substr(0, length));
        } else if (const auto byte = static_cast<uint8_t>(rest[0]); is_control(byte)) {
            append_escaped(out, byte);
        } else {
            out += rest[0];
        }
        // A length of 0 marks a byte that starts no well-formed sequence; stepping by 1 keeps the
        // loop moving past it.
        i += length > 0 ? length : 1;
    }
    return out;
}

}  // namespace quorvane
