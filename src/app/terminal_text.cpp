#include "app/terminal_text.hpp"

#include <cstddef>
#include <cstdint>

namespace quorvane {

namespace {

bool is_continuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence of two to four bytes at the
// start of `rest` (no overlong forms, no surrogates, nothing above U+10FFFF),
// or 0 when none starts there.
size_t utf8_sequence_length(std::string_view rest) {
    const auto at = [&](size_t i) { return static_cast<uint8_t>(rest[i]); };
    const uint8_t lead = at(0);
    size_t length = 0;
    uint8_t second_min = 0x80;
    uint8_t second_max = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) second_min = 0xA0;  // overlong below U+0800
        if (lead == 0xED) second_max = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) second_min = 0x90;  // overlong below U+10000
        if (lead == 0xF4) second_max = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    if (rest.size() < length || at(1) < second_min || at(1) > second_max) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (!is_continuation(at(i))) return 0;
    }
    return length;
}

bool is_control(uint8_t byte) {
    return (byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F || (byte >= 0x80 && byte <= 0x9F);
}

void append_escaped(std::string& out, uint8_t byte) {
    static constexpr char HEX[] = "0123456789ABCDEF";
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
        } else if (length > 0) {
            out.append(rest.substr(0, length));
        } else if (const auto byte = static_cast<uint8_t>(rest[0]); is_control(byte)) {
            append_escaped(out, byte);
        } else {
            out += rest[0];
        }
        i += length > 0 ? length : 1;
    }
    return out;
}

}  // namespace quorvane
