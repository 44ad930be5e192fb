// Feeds arbitrary bytes to the query client's terminal escaping. What comes
// out must hold no C0 byte but line feed and tab, no DEL, no C1 control in its
// UTF-8 form, must be left as it is by a second pass, and must equal the input
// when that held nothing to escape.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "text/terminal_text.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using quorvane::escape_terminal_controls;
    using quorvane::fuzzing::check;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::string shown = escape_terminal_controls(text);
    check(shown.size() <= 4 * size);
    for (size_t i = 0; i < shown.size(); ++i) {
        const auto byte = static_cast<unsigned char>(shown[i]);
        check(byte >= 0x20 || byte == '\n' || byte == '\t');
        check(byte != 0x7F);
        if (byte == 0xC2 && i + 1 < shown.size()) {
            const auto next = static_cast<unsigned char>(shown[i + 1]);
            check(next < 0x80 || next > 0x9F);
        }
    }
    // Escapes insert only printable ASCII, so they never make a new control.
    check(escape_terminal_controls(shown) == shown);

    bool plain = true;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\n' && byte != '\t') || (byte >= 0x7F && byte <= 0x9F)) plain = false;
    }
    if (plain) check(shown == text);
    return 0;
}
