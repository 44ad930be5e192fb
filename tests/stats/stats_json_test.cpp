/*
 * Checks the text form of the statistics record: the exact bytes stats_to_json writes, what
 * parse_stats_json accepts or repairs, and the JsonReader under it. Most parser tests write a
 * known record, damage the text, parse it into a record that already holds other values, and
 * compare the whole result. This shows two rules at once: a refused text leaves the record
 * untouched, and an accepted one replaces all of it. Broken syntax refuses the file, as does a
 * wrong version, while a wrong kind of value in another known field falls back to a default. The
 * reader tests pin down where reading stops as well as what it yields, since the parser relies on
 * both.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

#include "stats/stats_file.hpp"

namespace quorvane {
namespace {

// Serves as the expected output of the writer and as input for the reader, so a change of layout
// has to be made here too.
const char FRESH_TEXT[] =
    "{\n"
    "  \"version\": 1,\n"
    "  \"total\": 0,\n"
    "  \"day\": 0,\n"
    "  \"today\": 0,\n"
    "  \"week\": 0,\n"
    "  \"this_week\": 0,\n"
    "  \"modes\": [0, 0, 0],\n"
    "  \"houses\": [0, 0, 0, 0],\n"
    "  \"duration_s\": 0,\n"
    "  \"timed_games\": 0,\n"
    "  \"maps\": {},\n"
    "  \"missions\": {}\n"
    "}\n";

// No two numbers in this record are equal, so a field written or read in place of another breaks
// the comparison.
GameStats full_record() {
    GameStats s;
    s.total = 1234;
    s.day = 20458;
    s.today = 7;
    s.week = 2923;
    s.this_week = 40;
    s.modes = {1000, 200, 34};
    s.houses = {900, 800, 700, 11529215046068469759u};  // the largest prefix the reader grows
    // The double space and the two bytes of the accented letter must come back unchanged: cleaning
    // a name neither merges inner spaces nor touches bytes above ASCII. The last value is 2^60,
    // which still reads whole.
    s.maps = {{"Dune", 3}, {"Red  Sea", 1}, {"caf\xc3\xa9", 1152921504606846976u}};
    s.missions = {{"Act 1", 2}};
    s.duration_s = 987654;
    s.timed_games = 321;
    return s;
}

// A record that a failed parse must leave exactly as it was.
GameStats sentinel_record() {
    GameStats s;
    s.total = 99;
    s.day = 5;
    s.maps = {{"keep", 1}};
    return s;
}

// Changes only the first occurrence. Text that is not found is recorded as a failure, so an edit
// that no longer matches the layout cannot pass as an unedited file.
std::string replace(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(StatsToJson, FreshRecordHasTheFixedLayout) {
    EXPECT_EQ(stats_to_json(GameStats{}), FRESH_TEXT);
}

TEST(StatsToJson, TablesTakeOneLinePerEntry) {
    GameStats s;
    s.total = 6;
    s.day = 20458;
    s.today = 2;
    s.week = 2923;
    s.this_week = 5;
    s.modes = {3, 1, 2};
    s.houses = {4, 0, 1, 7};
    // Given out of order on purpose; the writer lists names in byte order, so Dune comes first.
    s.maps = {{"Red Sea", 1}, {"Dune", 3}};
    s.missions = {{"Act 1", 2}};
    s.duration_s = 3600;
    s.timed_games = 2;
    EXPECT_EQ(stats_to_json(s),
              "{\n"
              "  \"version\": 1,\n"
              "  \"total\": 6,\n"
              "  \"day\": 20458,\n"
              "  \"today\": 2,\n"
              "  \"week\": 2923,\n"
              "  \"this_week\": 5,\n"
              "  \"modes\": [3, 1, 2],\n"
              "  \"houses\": [4, 0, 1, 7],\n"
              "  \"duration_s\": 3600,\n"
              "  \"timed_games\": 2,\n"
              "  \"maps\": {\n"
              "    \"Dune\": 3,\n"
              "    \"Red Sea\": 1\n"
              "  },\n"
              "  \"missions\": {\n"
              "    \"Act 1\": 2\n"
              "  }\n"
              "}\n");
}

TEST(StatsToJson, NamesAreWrittenCleaned) {
    GameStats s;
    // The quote, the backslash and the line end each turn into a space, and the space this leaves
    // at the end is trimmed: the name becomes "a b c". The written text therefore needs no
    // escapes.
    s.maps = {{"a\"b\\c\n", 1}};
    std::string text = stats_to_json(s);
    EXPECT_NE(text.find("\n    \"a b c\": 1\n"), std::string::npos) << text;
}

TEST(ParseStatsJson, FullRecordRoundTrips) {
    GameStats in = full_record();
    GameStats out;
    ASSERT_TRUE(parse_stats_json(stats_to_json(in), out));
    EXPECT_EQ(out, in);
}

// The written form of a fresh record holds 0 for day and week, and 0 is what comes back. Only a
// file that lacks these keys yields -1, as the "day missing" and "week missing" cases below show.
TEST(ParseStatsJson, FreshFileReadsDayAndWeekAsZero) {
    GameStats out = sentinel_record();
    ASSERT_TRUE(parse_stats_json(FRESH_TEXT, out));
    GameStats expected;
    expected.day = 0;
    expected.week = 0;
    EXPECT_EQ(out, expected);
}

// Hand edits and damage, each applied to the written form of full_record().
struct EditCase {
    const char* name;
    std::function<std::string(const std::string&)> edit;
    bool loads;
    // Called only for cases that load; a refused case is compared with the sentinel record
    // instead.
    std::function<void(GameStats&)> expect;  // turns full_record() into the expected result
};

TEST(ParseStatsJson, DamagedAndHandEditedFiles) {
    const std::string base = stats_to_json(full_record());
    // The inner lambda copies both strings, because the parameters are gone by the time the edit
    // runs.
    auto with = [](std::string from, std::string to) {
        return [from, to](const std::string& text) { return replace(text, from, to); };
    };
    auto nothing = [](GameStats&) {};
    std::string maps_310 = "  \"maps\": {";
    // The names run from m1309 down to m1000, all of the same length. Keeping the first 300 by
    // file order or by byte order therefore gives different sets, and the test can tell which rule
    // applies.
    for (int i = 309; i >= 0; --i) {  // file order is the reverse of byte order
        maps_310 += "\"m" + std::to_string(1000 + i) + "\": " + std::to_string(i) + (i > 0 ? ", " : "");
    }
    maps_310 += "}";

    // Several refusals come from what is left behind a number. In 1.5 the reader takes the 1 and
    // then meets a point where a comma or brace must follow. Twenty nines stop growing after 19
    // digits, which leaves one digit in the way. A lone or leading minus is accepted and gives 0.
    // For the depth limit the root counts as 1: in the last case the root, two objects, five
    // arrays and the innermost empty object make 9.
    const EditCase cases[] = {
        {"unchanged", [](const std::string& t) { return t; }, true, nothing},
        {"version 2", with("\"version\": 1", "\"version\": 2"), false, nothing},
        {"version as string", with("\"version\": 1", "\"version\": \"1\""), false, nothing},
        {"version missing", with("\"version\": 1,", ""), false, nothing},
        {"version with leading zero", with("\"version\": 1", "\"version\": 01"), true, nothing},
        {"second version ignored", with("\"total\"", "\"version\": 2, \"total\""), true, nothing},
        {"fraction", with("\"total\": 1234", "\"total\": 1.5"), false, nothing},
        {"true", with("\"today\": 7", "\"today\": true"), false, nothing},
        {"null", with("\"today\": 7", "\"today\": null"), false, nothing},
        {"exponent", with("\"today\": 7", "\"today\": 7e2"), false, nothing},
        {"plus sign", with("\"today\": 7", "\"today\": +7"), false, nothing},
        {"number past the stop", with("\"total\": 1234", "\"total\": 99999999999999999999"), false, nothing},
        {"trailing comma", with("\"Act 1\": 2", "\"Act 1\": 2,"), false, nothing},
        {"missing colon", with("\"total\": 1234", "\"total\" 1234"), false, nothing},
        {"unquoted key", with("\"total\": 1234", "total: 1234"), false, nothing},
        {"unterminated string", [](const std::string& t) { return t.substr(0, t.find("Dune") + 2); },
         false, nothing},
        {"empty text", [](const std::string&) { return std::string(); }, false, nothing},
        {"only spaces", [](const std::string&) { return std::string(" \n\t "); }, false, nothing},
        {"root is an array", [](const std::string&) { return std::string("[{\"version\": 1}]"); },
         false, nothing},
        {"root is a number", [](const std::string&) { return std::string("1"); }, false, nothing},
        {"CR LF line ends",
         [](const std::string& t) {
             std::string out;
             for (char c : t) {
                 if (c == '\n') out += '\r';
                 out += c;
             }
             return out;
         },
         true, nothing},
        {"bytes after the value are not read", [](const std::string& t) { return t + "}}garbage"; },
         true, nothing},
        {"other key order and extra keys",
         [](const std::string&) {
             // The version may come after other keys, and unknown keys may hold any well-formed
             // value.
             return std::string(
                 "{\"comment\": [\"x\", {\"y\": []}], \"maps\": {\"Dune\": 2}, \"total\": 5,"
                 " \"version\": 1, \"week\": 9, \"day\": 60}");
         },
         true,
         [](GameStats& s) {
             // The text replaces the whole file, so fields it does not name must have their
             // defaults rather than the values of full_record().
             s = GameStats{};
             s.maps = {{"Dune", 2}};
             s.total = 5;
             s.week = 9;
             s.day = 60;
         }},
        {"first of duplicate keys counts", with("\"total\": 1234", "\"total\": 1234, \"total\": 5"), true,
         nothing},
        {"negative day", with("\"day\": 20458", "\"day\": -3"), true, [](GameStats& s) { s.day = 0; }},
        {"lone minus", with("\"total\": 1234", "\"total\": -"), true, [](GameStats& s) { s.total = 0; }},
        {"day as string", with("\"day\": 20458", "\"day\": \"x\""), true, [](GameStats& s) { s.day = 0; }},
        {"day missing", with("\"day\": 20458,", ""), true, [](GameStats& s) { s.day = -1; }},
        {"week as object", with("\"week\": 2923", "\"week\": {}"), true, [](GameStats& s) { s.week = 0; }},
        {"week missing", with("\"week\": 2923,", ""), true, [](GameStats& s) { s.week = -1; }},
        {"total as array", with("\"total\": 1234", "\"total\": [1]"), true, [](GameStats& s) { s.total = 0; }},
        {"timed_games missing", with("\"timed_games\": 321,", ""), true,
         [](GameStats& s) { s.timed_games = 0; }},
        {"modes short", with("[1000, 200, 34]", "[5]"), true, [](GameStats& s) { s.modes = {5, 0, 0}; }},
        {"modes with a string", with("[1000, 200, 34]", "[5, \"x\", 6]"), true,
         [](GameStats& s) { s.modes = {5, 0, 6}; }},
        {"modes not an array", with("[1000, 200, 34]", "7"), true, [](GameStats& s) { s.modes = {}; }},
        {"houses long", with("[900, 800, 700, 11529215046068469759]", "[1,2,3,4,5]"), true,
         [](GameStats& s) { s.houses = {1, 2, 3, 4}; }},
        {"maps not an object", with("\"maps\": {", "\"maps\": [], \"x\": {"), true,
         [](GameStats& s) { s.maps.clear(); }},
        {"map with a string value skipped", with("\"Dune\": 3", "\"Dune\": \"3\""), true,
         [](GameStats& s) { s.maps.erase("Dune"); }},
        {"empty map key skipped", with("\"Dune\": 3", "\"\": 3"), true, [](GameStats& s) { s.maps.erase("Dune"); }},
        {"map key with a quote is cleaned", with("\"Dune\": 3", "\"Du\\\"ne\": 3"), true,
         [](GameStats& s) {
             // The escaped quote is first read as a plain quote, then cleaned to a space, which
             // gives a new name rather than Dune.
             s.maps.erase("Dune");
             s.maps["Du ne"] = 3;
         }},
        {"backslash keeps the next byte", with("\"Dune\": 3", "\"D\\u\\ne\": 3"), true, nothing},
        {"later key cleaning to the same name wins", with("\"Dune\": 3", "\"Dune\": 3, \" Dune\t\": 8"), true,
         [](GameStats& s) { s.maps["Dune"] = 8; }},
        {"key of spaces loads as the empty name", with("\"Dune\": 3", "\"   \": 3"), true,
         [](GameStats& s) {
             // The test for an empty key comes before cleaning: "" is skipped, whereas three
             // spaces pass it and are then trimmed to the empty name.
             s.maps.erase("Dune");
             s.maps[""] = 3;
         }},
        {"310 map members keep the first 300 in file order",
         [maps_310](const std::string& t) {
             // Cuts out everything from the maps line up to the missions line and puts the
             // prepared table there, leaving the rest of the file valid.
             size_t from = t.find("  \"maps\"");
             size_t to = t.find("  \"missions\"");
             return t.substr(0, from) + maps_310 + ",\n" + t.substr(to);
         },
         true,
         [](GameStats& s) {
             s.maps.clear();
             // Counting from 309 down to 10 gives the 300 names that stand first in the file;
             // m1009 to m1000 are dropped.
             for (int i = 309; i >= 10; --i) s.maps["m" + std::to_string(1000 + i)] = static_cast<uint64_t>(i);
         }},
        {"depth 8 is accepted", with("\"total\"", "\"deep\": [[[[[[0]]]]]], \"total\""), true, nothing},
        {"depth 9 is refused", with("\"total\"", "\"deep\": [[[[[[[0]]]]]]], \"total\""), false, nothing},
        {"depth 9 in an unused object is refused", with("\"total\"", "\"deep\": {\"a\":{\"b\":[[[[[{}]]]]]}}, \"total\""),
         false, nothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from other values shows that a successful load also resets what the text leaves
        // out: neither the 99 nor the "keep" entry may remain.
        GameStats out = sentinel_record();
        std::string text = c.edit(base);
        bool ok = parse_stats_json(text, out);
        ASSERT_EQ(ok, c.loads) << text;
        GameStats expected = c.loads ? full_record() : sentinel_record();
        if (c.loads) c.expect(expected);
        EXPECT_EQ(out, expected) << text;
    }
}

TEST(ParseStatsJson, EveryCutOffPrefixFails) {
    const std::string text = stats_to_json(full_record());
    // The position of the closing brace of the root. The longest prefix tried has this length and
    // so lacks just that brace; the line end after it is not needed for a valid file.
    const size_t end = text.find_last_of('}');
    for (size_t n = 0; n < end + 1; ++n) {
        GameStats out = sentinel_record();
        EXPECT_FALSE(parse_stats_json(std::string_view(text).substr(0, n), out)) << n;
        EXPECT_EQ(out, sentinel_record()) << n;
    }
}

// A name of two spaces is cleaned to the empty name, kept and written as "", and then skipped by
// the next load. Its count of 4 thus lasts for one save, while the other entry is unaffected.
TEST(ParseStatsJson, EmptyNameIsWrittenBackAndSkippedAtTheNextLoad) {
    GameStats first;
    ASSERT_TRUE(parse_stats_json("{\"version\": 1, \"maps\": {\"  \": 4, \"x\": 1}}", first));
    EXPECT_EQ(first.maps, (NameTable{{"", 4}, {"x", 1}}));
    std::string text = stats_to_json(first);
    // The empty name sorts before x, so its line comes first and ends in a comma.
    EXPECT_NE(text.find("\n    \"\": 4,\n"), std::string::npos) << text;
    GameStats second;
    ASSERT_TRUE(parse_stats_json(text, second));
    EXPECT_EQ(second.maps, (NameTable{{"x", 1}}));
}

TEST(ParseStatsJson, HostileFilesFailOrLoadBounded) {
    GameStats out = sentinel_record();
    // Deep nesting is refused at depth 9, long before the stack is at risk.
    EXPECT_FALSE(parse_stats_json(std::string(1'000'000, '['), out));
    EXPECT_FALSE(parse_stats_json("{\"version\": 1, \"x\": " + std::string(1'000'000, '{'), out));
    // The number stops growing after 19 digits, and the next 9 stands where a comma or brace is
    // required, so a long run of digits is refused rather than wrapped round.
    EXPECT_FALSE(parse_stats_json("{\"version\": 1, \"total\": " + std::string(100'000, '9') + "}", out));
    EXPECT_FALSE(parse_stats_json("{\"version\": 1, \"x\": \"" + std::string(1'000'000, 'a'), out));
    EXPECT_EQ(out, sentinel_record());

    // A very long name loads whole (names have no length limit of their own).
    const std::string long_name(100'000, 'n');
    // The record still holds the sentinel values here; the comparison below also proves that its
    // old map entry is gone.
    ASSERT_TRUE(parse_stats_json("{\"version\": 1, \"maps\": {\"" + long_name + "\": 2}}", out));
    EXPECT_EQ(out.maps, (NameTable{{long_name, 2}}));

    // 100 000 names: only the first 300 are kept.
    std::string many = "{\"version\": 1, \"missions\": {";
    for (int i = 0; i < 100'000; ++i) many += (i ? ",\"" : "\"") + std::to_string(i) + "\":1";
    many += "}}";
    ASSERT_TRUE(parse_stats_json(many, out));
    EXPECT_EQ(out.missions.size(), MAX_STATS_NAMES);
    // The names are the numbers from 0 upwards in file order, so 299 is the 300th and last one
    // kept.
    EXPECT_TRUE(out.missions.contains("299"));
    EXPECT_FALSE(out.missions.contains("300"));
}

TEST(ParseStatsJson, OnlyWholeRootKeysCountAndOnlyTheirFirstMember) {
    // Keys are compared after backslashes are dropped, so v\e\rsion is version. Only members of
    // the root itself count. The first member of a name decides even if its value is unusable: a
    // version "1" is refused although a proper 1 follows, and modes 7 gives zeros although an
    // array follows. A bad element keeps its place, so [1, [2], 3, 4, 5] gives 1, 0, 3.
    struct Case {
        const char* text;
        bool loads;
        uint64_t total;
        std::array<uint64_t, 3> modes;
    } cases[] = {
        {"{\"versionversion\": 1}", false, 0, {}},
        {"{\"v\\e\\rsion\": 1, \"tot\\al\": 4}", true, 4, {}},
        {"{\"version\": 1, \"total_of_all_games\": 5, \"totalX\": 6, \"tota\": 7}", true, 0, {}},
        {"{\"version\": 1, \"x\": {\"total\": 5, \"modes\": [1]}, \"y\": [{\"total\": 6}]}", true, 0, {}},
        {"{\"x\": {\"version\": 1}}", false, 0, {}},
        {"{\"version\": \"1\", \"version\": 1}", false, 0, {}},
        {"{\"total\": 3, \"version\": 1, \"version\": [1]}", true, 3, {}},
        {"{\"version\": 1, \"modes\": 7, \"modes\": [1, 2, 3]}", true, 0, {}},
        {"{\"version\": 1, \"modes\": [1, [2], 3, 4, 5], \"modes\": [9, 9, 9]}", true, 0, {1, 0, 3}},
        {"{\"version\": 1, \"total\": 2, \"x\": [1, {\"a\": tru}]}", false, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        GameStats out = sentinel_record();
        ASSERT_EQ(parse_stats_json(c.text, out), c.loads);
        // The total and modes of a refused case are placeholders and are not compared.
        if (!c.loads) {
            EXPECT_EQ(out, sentinel_record());
            continue;
        }
        EXPECT_EQ(out.total, c.total);
        EXPECT_EQ(out.modes, c.modes);
    }
}

// Values under unknown keys can be skipped without being built, so skipping must judge and end
// just as reading does. Otherwise an unused member could change whether a file loads, or where the
// next key is looked for.
TEST(JsonReader, SkipValueAcceptsAndEndsExactlyWhereReadValueDoes) {
    const std::string deep8 = "[[[[[[[[0]]]]]]]]";
    const std::string deep9 = "[" + deep8 + "]";
    // Mixes valid values, some with text behind them, and broken ones. The long number in an array
    // is refused because its last digit is left where a comma or bracket must stand.
    const std::string texts[] = {
        "0", "007 ", "-", "-12x", "\"a\\\"b\" tail", "\"abc\\", "\"", "[]", "{}", " { } x", "[1,[2,{\"a\":[]}],\"s\"]",
        "{\"a\":{\"b\":1},\"a\":2} x", deep8, deep9, "{\"k\":" + deep8 + "}", "", "t", "{", "[1,]", "[1 2]",
        "{\"a\":1,}", "{\"a\"}", "{\"a\" 1}", "[1}", ".5", "{1:2}", "[115292150460684697599]", "[\"a\"",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        // Each reader keeps its own position, so both start at the beginning of the text.
        JsonReader reader(text);
        reader.read_value();
        JsonReader skipper(text);
        skipper.skip_value();
        ASSERT_EQ(skipper.ok(), reader.ok());
        // After a failure the two may stand at different places; only the verdict has to agree.
        if (reader.ok()) {
            EXPECT_EQ(skipper.position(), reader.position());
        }
    }
}

// Another digit is taken only while the number so far is at most 2^60 - 1. From
// 1152921504606846975 one more digit gives at most 11529215046068469759, which fits in 64 bits, so
// the value cannot overflow. From 1152921504606846976 no digit is added, and the rest stays in the
// text.
TEST(JsonReader, NumbersStopGrowingPastTwoToTheSixtyMinusOne) {
    struct Case {
        const char* text;
        uint64_t number;
        // Offset of the first byte not consumed. The digits after a minus are passed over although
        // the value is 0: "-12345x" ends at 6. Leading white space counts as well: six such bytes
        // and "42" give 8.
        size_t position;
    } cases[] = {
        {"0", 0, 1},
        {"007", 7, 3},
        {"1152921504606846975", 1152921504606846975u, 19},
        {"11529215046068469759", 11529215046068469759u, 20},
        {"115292150460684697599", 11529215046068469759u, 20},  // last digit left in the text
        {"11529215046068469760", 1152921504606846976u, 19},    // 2^60 is past the stop
        {"-", 0, 1},
        {"-12345x", 0, 6},
        {" \t\r\n\v\f42", 42, 8},
    };
    for (const auto& c : cases) {
        JsonReader reader(c.text);
        JsonValue v = reader.read_value();
        // Left-over digits or letters are no error at this level; it is the enclosing array,
        // object or caller that trips over them.
        EXPECT_TRUE(reader.ok()) << c.text;
        EXPECT_EQ(v.kind, JsonValue::Kind::number) << c.text;
        EXPECT_EQ(v.number, c.number) << c.text;
        EXPECT_EQ(reader.position(), c.position) << c.text;
    }
}

TEST(JsonReader, StringsTakeTheByteAfterABackslashLiterally) {
    struct Case {
        std::string text;
        bool ok;
        std::string value;
    } cases[] = {
        {"\"\"", true, ""},
        {"\"a\\\"b\\n\\\\\"", true, "a\"bn\\"},
        {"\"caf\xc3\xa9\ttab\"", true, "caf\xc3\xa9\ttab"},
        {"\"abc", false, ""},
        {"\"abc\\", false, ""},
        {"\"", false, ""},
    };
    for (const auto& c : cases) {
        JsonReader reader(c.text);
        JsonValue v = reader.read_value();
        EXPECT_EQ(reader.ok(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v.kind, JsonValue::Kind::string);
            EXPECT_EQ(v.string, c.value);
        }
    }
}

TEST(JsonReader, ContainersKeepFileOrderAndDuplicates) {
    JsonReader reader(" { \"b\" : [ 1 , \"x\" , [ ] , { } ] , \"a\" : 2 , \"b\" : 3 } tail");
    JsonValue v = reader.read_value();
    ASSERT_TRUE(reader.ok());
    ASSERT_EQ(v.kind, JsonValue::Kind::object);
    // Both members named b are kept, in file order. Choosing the first of them is left to the code
    // that uses the tree. The size is asserted because the lines below index into the list.
    ASSERT_EQ(v.object.size(), 3u);
    EXPECT_EQ(v.object[0].first, "b");
    EXPECT_EQ(v.object[1].first, "a");
    EXPECT_EQ(v.object[2].first, "b");
    EXPECT_EQ(v.object[2].second.number, 3u);
    // Refers into v, which must stay alive and unchanged while this is used.
    const JsonValue& arr = v.object[0].second;
    ASSERT_EQ(arr.kind, JsonValue::Kind::array);
    ASSERT_EQ(arr.array.size(), 4u);
    EXPECT_EQ(arr.array[1].string, "x");
    EXPECT_EQ(arr.array[2].kind, JsonValue::Kind::array);
    EXPECT_EQ(arr.array[3].kind, JsonValue::Kind::object);

    // Each text breaks one rule: a value is missing or unknown, a container is not closed or
    // closed by the wrong bracket, a separator is absent or trailing, or a key is not a string.
    for (const char* bad : {"", "t", "{", "[1,]", "[1 2]", "{\"a\":1,}", "{\"a\"}", "[1}", ".5", "{1:2}"}) {
        JsonReader r(bad);
        r.read_value();
        EXPECT_FALSE(r.ok()) << bad;
    }
}

}  // namespace
}  // namespace quorvane
