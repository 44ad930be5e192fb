/*
 * Tables of inputs and expected outputs pin down how numbers become six-letter room codes and how
 * typed codes and regions are cleaned and split. What make_room_code produces must pass through
 * normalize_room_code unchanged, which ties the two to one alphabet. Refusal is reported by value:
 * the normalizers return an empty string, and parse_join_code returns false but may still have
 * written to its output strings.
 */
#include "protocol/codes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace quorvane {
namespace {

TEST(RoomCode, LowestBaseTwentyFourDigitsFirst) {
    struct Case {
        uint64_t v;
        const char* code;
    } cases[] = {
        {0, "AAAAAA"},
        {23, "ZAAAAA"},
        {24, "ABAAAA"},
        {25, "BBAAAA"},
        {24ull * 24 * 24 * 24 * 24 * 23, "AAAAAZ"},
        {24ull * 24 * 24 * 24 * 24 * 24, "AAAAAA"},  // the seventh digit is dropped
        {191102975, "ZZZZZZ"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(make_room_code(c.v), c.code) << c.v;
    }
}

TEST(RoomCode, EveryValueGivesAValidCode) {
    // All three are above 24^6 - 1, so their high digits are lost, yet six letters of the alphabet
    // must still come out.
    const uint64_t values[] = {std::numeric_limits<uint64_t>::max(), 0x8000000000000000ull, 0x123456789ABCDEFull};
    for (uint64_t v : values) {
        const std::string code = make_room_code(v);
        ASSERT_EQ(code.size(), ROOM_CODE_LENGTH);
        EXPECT_EQ(normalize_room_code(code), code) << v;
    }
}

// The row with a NUL gives its length, because a plain literal would end at the NUL and only ABC
// would be tried.
TEST(RoomCode, Normalize) {
    struct Case {
        std::string text;
        const char* code;
    } cases[] = {
        {"ABCDEF", "ABCDEF"},
        {"abc-def", "ABCDEF"},
        {"ABC DEF", "ABCDEF"},
        {"a\tb-c d--ef", "ABCDEF"},
        {"ABCDEI", ""},  // I and O are not in the alphabet
        {"ABCDEO", ""},
        {"ABCDE", ""},
        {"ABCDEFG", ""},
        {"ABC\nDEF", ""},  // only hyphen, space and tab are skipped
        {"ABC\rDEF", ""},
        {"ABC1EF", ""},
        {std::string("ABC\0DEF", 7), ""},
        {"\xC3\x81\x42\x43\x44\x45\x46", ""},
        {"", ""},
        {"------", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(normalize_room_code(c.text), c.code) << '"' << c.text << '"';
    }
}

// Compaction drops hyphens and white space and raises ASCII letters, but refuses nothing: digits,
// punctuation and high bytes pass through for a later step to judge.
TEST(RoomCode, Compact) {
    struct Case {
        std::string text;
        const char* compact;
    } cases[] = {
        {"eu-abc def", "EUABCDEF"},
        {" \t\n\v\f\r-x", "X"},
        {"a_b.1", "A_B.1"},                // tests nothing
        {"\xE9z", "\xE9Z"},                // high bytes are not letters
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compact_code_text(c.text), c.compact) << '"' << c.text << '"';
    }
}

// Compacted text of six bytes is a bare code, which is why EU-ABCD gives EUABCD. Longer text is
// split at the first hyphen, space or tab; without one, the last six bytes are the code and the
// rest is the region.
TEST(JoinCode, Parse) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        const char* region;
        const char* code;  // expected code output; "?" means left as it was
    } cases[] = {
        {"bare code", "abcdef", true, "", "ABCDEF"},
        {"region with hyphen", "EU-ABCDEF", true, "EU", "ABCDEF"},
        {"region with space", "eu abcdef", true, "EU", "ABCDEF"},
        {"region and hyphenated code", "EU ABC-DEF", true, "EU", "ABCDEF"},
        {"region with tab", "us2\tabc def", true, "US2", "ABCDEF"},
        {"no separator", "EUABCDEF", true, "EU", "ABCDEF"},
        {"vertical tab is white space, not a separator", "EU\vABCDEF", true, "EU", "ABCDEF"},
        {"no separator, longer region", "REGION12ZZZZZZ", true, "REGION12", "ZZZZZZ"},
        {"six bytes after compaction are a bare code", "EU-ABCD", true, "", "EUABCD"},
        {"leading hyphen", "-ABCDEF", true, "", "ABCDEF"},
        {"empty region part", "-XABCDEF", false, "", ""},
        {"two spaces each side", "  ABCDEF  ", true, "", "ABCDEF"},
        {"trimmed line breaks", "\r\nEU-ABCDEF\n", true, "EU", "ABCDEF"},
        {"five letters", "ABCDE", false, "", "?"},
        {"empty", "", false, "", "?"},
        {"only white space", " \t ", false, "", "?"},
        {"bad letter in a bare code", "ABCDEI", false, "", ""},
        {"bad region", "E$-ABCDEF", false, "", "ABCDEF"},
        {"region of nine", "ABCDEFGHJ-ABCDEF", false, "", "ABCDEF"},
        {"bad code after region", "EU-ABCDE", false, "EU", ""},
        {"separator splits at the first one", "E U-ABCDEF", false, "E", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The seeds tell a cleared output from an untouched one. The region is overwritten in
        // every row, while the code keeps its "?" when fewer than six bytes remain after
        // compaction.
        std::string region = "stale";
        std::string code = "?";
        EXPECT_EQ(parse_join_code(c.text, region, code), c.ok);
        EXPECT_EQ(region, c.region);
        EXPECT_EQ(code, c.code);
    }
}

// White space is dropped even between characters, so eight spaced letters fit the limit of eight
// and nine do not. A hyphen is refused here, not skipped as in a room code.
TEST(NormalizeRegion, Cases) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"eu", "EU"},
        {"Eu1", "EU1"},
        {"\t\n\v\f\r eu ", "EU"},
        {"a b c d e f g h", "ABCDEFGH"},
        {"a b c d e f g h i", ""},
        {"", ""},
        {"     ", ""},
        {"e.u", ""},
        {"eu-", ""},
        {"\x80", ""},
        {"zZ09", "ZZ09"},
        {std::string("e\0u", 3), ""},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(normalize_region(text), expected) << "\"" << text << "\"";
}

}  // namespace
}  // namespace quorvane
