// Feeds arbitrary texts to the join-code and room-code rules. What comes out
// must always be a valid region and room code: six alphabet letters, and a
// region of 1 to 8 upper-case letters or digits, or none.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "protocol/codes.hpp"
#include "fuzz_check.hpp"

namespace {

using quorvane::fuzzing::check;

bool valid_room_code(const std::string& code) {
    if (code.size() != quorvane::ROOM_CODE_LENGTH) return false;
    for (char c : code) {
        if (quorvane::ROOM_CODE_ALPHABET.find(c) == std::string_view::npos) return false;
    }
    return true;
}

bool valid_region(const std::string& region) {
    if (region.size() > 8) return false;
    for (char c : region) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quorvane;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    std::string region = "unset";
    std::string code = "unset";
    const bool ok = parse_join_code(text, region, code);
    check(valid_region(region));
    if (ok) {
        check(valid_room_code(code));
        check(normalize_room_code(code) == code);
        // A parsed code, typed again with its region, is read back the same way.
        std::string region2;
        std::string code2;
        const std::string retyped = region.empty() ? code : region + "-" + code;
        check(parse_join_code(retyped, region2, code2) && region2 == region && code2 == code);
    } else {
        check(code == "unset" || code.empty() || valid_room_code(code));
    }

    const std::string normal = normalize_room_code(text);
    check(normal.empty() || valid_room_code(normal));
    const std::string compact = compact_code_text(text);
    check(compact.size() <= size);
    for (char c : compact) check(c != '-' && c != ' ' && !(c >= '\t' && c <= '\r') && !(c >= 'a' && c <= 'z'));

    if (size >= 8) {
        uint64_t v = 0;
        for (size_t i = 0; i < 8; ++i) v |= static_cast<uint64_t>(data[i]) << (8 * i);
        const std::string made = make_room_code(v);
        check(valid_room_code(made));
        std::string r;
        std::string c;
        check(parse_join_code(made, r, c) && c == made && r.empty());
    }
    return 0;
}
