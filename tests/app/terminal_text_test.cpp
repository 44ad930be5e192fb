/*
 * Checks escape_terminal_controls from two sides. A table pairs chosen inputs with the exact text
 * expected back, from plain text and control bytes to valid and broken UTF-8. A sweep then feeds
 * in every byte value, alone and behind two different lead bytes, and looks only at which bytes
 * are left in the output. The table pins how an escape is spelled, while the sweep catches byte
 * values that the table does not name.
 */
#include "text/terminal_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane {
namespace {

struct EscapeCase {
    const char* name;
    std::string text;
    std::string shown;
};

// Takes the length as an argument because a std::string built from a bare literal ends at the
// first NUL. The C0 case starts with \x00 and would otherwise be empty.
std::string bytes(const char* data, size_t size) { return std::string(data, size); }

TEST(EscapeTerminalControls, Cases) {
    // Some literals are split, as in "\x9B" "31m", because a hex escape takes in every hex digit
    // after it and would swallow the 31.
    const std::vector<EscapeCase> cases = {
        {"plain report", "status=ok\nrooms=3\n", "status=ok\nrooms=3\n"},
        {"line feed and tab stay", "a\tb\n", "a\tb\n"},
        {"title and clear-screen sequences", "\x1B]0;owned\x07\x1B[2J", "\\x1B]0;owned\\x07\\x1B[2J"},
        {"carriage return, backspace, bell", "ok\rfake\b\a", "ok\\x0Dfake\\x08\\x07"},
        {"every other C0 byte", bytes("\x00\x01\x0B\x0C\x1F", 5), "\\x00\\x01\\x0B\\x0C\\x1F"},
        {"DEL", "map\x7F", "map\\x7F"},
        {"single-byte C1: CSI, OSC, NEL", "\x9B" "31m\x9D\x85", "\\x9B31m\\x9D\\x85"},
        {"C1 range ends", "\x80\x9F", "\\x80\\x9F"},
        {"C1 in UTF-8: CSI, NEL, the range ends", "\xC2\x9B\xC2\x85\xC2\x80\xC2\x9F", "\\xC2\\x9B\\xC2\\x85\\xC2\\x80\\xC2\\x9F"},
        {"UTF-8 text just above C1 stays", "\xC2\xA0\xC2\xA9", "\xC2\xA0\xC2\xA9"},
        {"UTF-8 whose continuation bytes are 0x80-0x9F stays",
         "\xE2\x82\xAC A\xC3\xB1" "ejo \xD0\x94\xD1\x8E\xD0\xBD\xD0\xB0 \xF0\x9F\x8E\xAE",
         "\xE2\x82\xAC A\xC3\xB1" "ejo \xD0\x94\xD1\x8E\xD0\xBD\xD0\xB0 \xF0\x9F\x8E\xAE"},
        {"Latin-1 letters stay", "A\xF1" "ejo \xE9t\xE9", "A\xF1" "ejo \xE9t\xE9"},
        {"overlong ESC is not UTF-8: its C1-range bytes are escaped", "\xE0\x80\x9B", "\xE0\\x80\\x9B"},
        {"overlong forms of C1", "\xC1\x9B\xC0\x80", "\xC1\\x9B\xC0\\x80"},
        {"truncated sequence before a control", "\xE2\x82\x1B[0m", "\xE2\\x82\\x1B[0m"},
        {"sequence cut by the end of the text", "x\xE2\x82", "x\xE2\\x82"},
        {"surrogate form", "\xED\xA0\x80", "\xED\xA0\\x80"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\xF4\\x90\\x80\\x80"},
        {"a backslash is not itself escaped", "\\x1B", "\\x1B"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escape_terminal_controls(c.text), c.shown);
    }
}

TEST(EscapeTerminalControls, NoByteThatATerminalActsOnSurvives) {
    // Every byte value, alone and after a lead byte that cannot complete a
    // sequence with it: what remains is LF, TAB, printable ASCII, the escapes,
    // and bytes of 0xA0 and above.
    for (int lead : {-1, 0xC2, 0xE2}) {
        std::string text;
        // An int counter can reach 256 and end the loop; an 8-bit one would wrap from 255 to 0.
        for (int b = 0; b < 256; ++b) {
            if (lead >= 0) text += static_cast<char>(lead);
            text += static_cast<char>(b);
        }
        const std::string shown = escape_terminal_controls(text);
        for (size_t i = 0; i < shown.size(); ++i) {
            // Plain char may be signed, and 0x9B would then be negative and slip past the range
            // checks below.
            const auto byte = static_cast<unsigned char>(shown[i]);
            const bool c0_or_del = (byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F;
            EXPECT_FALSE(c0_or_del) << "byte " << int(byte) << " at " << i << " after lead " << lead;
            // Here no byte is part of a well-formed sequence, so no C1-range byte may remain.
            EXPECT_FALSE(byte >= 0x80 && byte <= 0x9F) << "byte " << int(byte) << " after lead " << lead;
        }
    }
}

}  // namespace
}  // namespace quorvane
