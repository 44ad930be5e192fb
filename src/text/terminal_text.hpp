#pragma once
// Text from the network made safe to show on a terminal.

#include <string>
#include <string_view>

namespace quorvane {

// `text` with every control byte except line feed and tab written as "\xHH"
// (upper-case hex): C0 (0x00-0x1F), DEL (0x7F), and the C1 controls U+0080 to
// U+009F both as single bytes 0x80-0x9F and in their UTF-8 form (0xC2 0x80 to
// 0xC2 0x9F, each byte escaped). A byte 0x80-0x9F that continues a well-formed
// UTF-8 sequence is part of a printable character and stays, as do all other
// bytes, so that UTF-8 names (and Latin-1 ones) still read as they were sent.
std::string escape_terminal_controls(std::string_view text);

}  // namespace quorvane
