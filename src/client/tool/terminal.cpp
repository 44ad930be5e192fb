#include "terminal.h"

#include <cstring>
#include <string>

#include "text/terminal_text.hpp"

extern "C" void tool_printable(const char* text, size_t size, char* out, size_t capacity) {
    if (!out || capacity == 0) return;
    out[0] = '\0';
    try {
        std::string shown = quorvane::escape_terminal_controls(std::string_view(text ? text : "", text ? size : 0));
        // One line per record: line feeds and tabs too.
        std::string line;
        line.reserve(shown.size());
        for (char c : shown) {
            if (c == '\n') line += "\\x0A";
            else if (c == '\t') line += "\\x09";
            else line += c;
        }
        // Cut on a whole escape or character: never in the middle of "\xHH"
        // or of a UTF-8 sequence.
        size_t n = line.size() < capacity - 1 ? line.size() : capacity - 1;
        if (n < line.size()) {
            while (n > 0 && (static_cast<unsigned char>(line[n]) & 0xC0) == 0x80) --n;
            const size_t esc = line.rfind("\\x", n ? n - 1 : 0);
            if (esc != std::string::npos && esc + 4 > n && esc < n) n = esc;
        }
        std::memcpy(out, line.data(), n);
        out[n] = '\0';
    } catch (...) {
        out[0] = '\0';
    }
}
