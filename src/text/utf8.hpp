#pragma once
// Well-formed UTF-8, for the texts the server writes out of what clients sent
// (metrics labels, the status report on a terminal).

#include <cstddef>
#include <string_view>

namespace quorvane {

// The length of the well-formed UTF-8 sequence at the start of `text`: 1 for
// an ASCII byte, 2 to 4 for a longer sequence; 0 when none starts there (a
// stray continuation byte, an overlong form, a surrogate, above U+10FFFF, cut
// short, or `text` empty).
size_t utf8_sequence_length(std::string_view text);

}  // namespace quorvane
