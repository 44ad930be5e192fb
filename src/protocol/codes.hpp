#pragma once
// Room codes (six letters of a 24-letter alphabet), the join codes players
// type, and the region codes that join codes and the `region` setting share.

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane {

inline constexpr std::string_view ROOM_CODE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ";
inline constexpr size_t ROOM_CODE_LENGTH = 6;

// The six lowest base-24 digits of `v`, lowest first.
std::string make_room_code(uint64_t v);
// Hyphens, spaces and tabs skipped, upper-cased; exactly 6 alphabet letters or empty.
std::string normalize_room_code(std::string_view text);
// The text without hyphens and white space, upper-cased.
std::string compact_code_text(std::string_view text);
// The region rule of join codes and of the `region` setting: white space
// skipped anywhere, ASCII letters and digits only, upper-cased, at most 8;
// empty when invalid.
std::string normalize_region(std::string_view text);
// Splits a typed join code into region and room code. `code` is left as it was
// when the text is too short to hold a code.
bool parse_join_code(std::string_view text, std::string& region, std::string& code);

}  // namespace quorvane
