/*
 * Turns typed region and room codes into one canonical upper-case form, and numbers into room
 * codes. Invalid text yields an empty string rather than an error, so callers test for emptiness.
 * Splitting a join code first decides where the region ends, then passes each part through the
 * same normalizers that serve single values. The functions keep no state between calls.
 */
#include "protocol/codes.hpp"

namespace quorvane {

namespace {

// Plain ASCII classes: bytes of 0x80 and above are neither space nor letter.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_separator(char c) { return c == '-' || c == ' ' || c == '\t'; }
char to_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

std::string normalize_region(std::string_view text) {
    std::string result;
    for (char c : text) {
        if (is_space(c)) continue;
        if (!is_alnum(c)) return {};
        // Stop early: anything past eight accepted bytes is refused anyway.
        if (result.size() == 8) return {};
        result += to_upper(c);
    }
    return result;
}

// Takes remainders by 24, lowest digit first: 25 gives 1, then 1, then zeros, so "BBAAAA". Values
// that differ by a multiple of 24^6 (191102976) give the same code.
std::string make_room_code(uint64_t v) {
    std::string code;
    code.reserve(ROOM_CODE_LENGTH);
    for (size_t i = 0; i < ROOM_CODE_LENGTH; ++i) {
        code.push_back(ROOM_CODE_ALPHABET[v % ROOM_CODE_ALPHABET.size()]);
        v /= ROOM_CODE_ALPHABET.size();
    }
    return code;
}

// The alphabet has no I, O or digits, so any of these empties the result, as does a seventh
// letter. "abc-def" becomes "ABCDEF".
std::string normalize_room_code(std::string_view text) {
    std::string code;
    for (char c : text) {
        if (is_separator(c)) continue;
        const char upper = to_upper(c);
        // Stops at the first bad letter, so a long junk text costs nothing more.
        if (ROOM_CODE_ALPHABET.find(upper) == std::string_view::npos || code.size() == ROOM_CODE_LENGTH) {
            return {};
        }
        code.push_back(upper);
    }
    return code.size() == ROOM_CODE_LENGTH ? code : std::string{};
}

std::string compact_code_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '-' || is_space(c)) continue;
        out.push_back(to_upper(c));
    }
    return out;
}

bool parse_join_code(std::string_view text, std::string& region, std::string& code) {
    const std::string_view trimmed = trim(text);
    region.clear();
    const std::string compact = compact_code_text(trimmed);
    if (compact.size() == ROOM_CODE_LENGTH) {
        // A bare code, even when its first letters could be read as a region.
        code = normalize_room_code(compact);
        return !code.empty();
    }
    std::string region_part;
    std::string code_part;
    size_t p = 0;
    while (p < trimmed.size() && !is_separator(trimmed[p])) ++p;
    // The first separator ends the region; later ones are dropped from the code, so "eu abc-def"
    // gives "EU" and "ABCDEF".
    if (p < trimmed.size()) {
        region_part = std::string(trimmed.substr(0, p));
        code_part = compact_code_text(trimmed.substr(p + 1));
    } else {
        // Six was handled above, so whatever passes here has at least one character left for the
        // region.
        if (compact.size() < ROOM_CODE_LENGTH) return false;
        region_part = compact.substr(0, compact.size() - ROOM_CODE_LENGTH);
        code_part = compact.substr(compact.size() - ROOM_CODE_LENGTH);
    }
    region = normalize_region(region_part);
    code = normalize_room_code(code_part);
    // On false, one of the two outputs may still be filled, so the result must be tested first.
    return !region.empty() && !code.empty();
}

}  // namespace quorvane
