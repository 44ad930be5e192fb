// The writer and the reader of the statistics file's JSON text.

#include <algorithm>
#include <array>
#include <charconv>
#include <span>

#include "stats/stats_file.hpp"

namespace quorvane {

namespace {

// Nesting limit of the reader: the root object is depth 1, the numbers inside
// "modes" depth 3; anything deeper is not a statistics file.
constexpr int MAX_JSON_DEPTH = 8;
// A number stops growing once it passes 2^60 - 1, so value * 10 + 9 never
// overflows 64 bits.
constexpr uint64_t MAX_JSON_NUMBER_PREFIX = (uint64_t{1} << 60) - 1;

void append_number(std::string& out, uint64_t value) {
    char buf[24];
    auto result = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, result.ptr);
}

void append_table(std::string& out, std::string_view member, const NameTable& table) {
    out += "  \"";
    out += member;
    out += "\": {";
    bool first = true;
    for (const auto& [name, count] : table) {
        out += first ? "\n    \"" : ",\n    \"";
        first = false;
        out += clean_stats_name(name);
        out += "\": ";
        append_number(out, count);
    }
    out += table.empty() ? "}" : "\n  }";
}

uint64_t non_negative(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The file's keys, in the order of the written layout.
enum StatsKey { VERSION, TOTAL, DAY, TODAY, WEEK, THIS_WEEK, MODES, HOUSES, DURATION_S, TIMED_GAMES, MAPS, MISSIONS,
                STATS_KEY_COUNT };
constexpr std::array<std::string_view, STATS_KEY_COUNT> STATS_KEYS = {
    "version", "total", "day", "today", "week", "this_week", "modes", "houses", "duration_s", "timed_games",
    "maps", "missions"};

// One byte longer than the longest key, so that a kept prefix equals a key only
// when it is the whole key; short enough to stay in std::string's own buffer.
constexpr size_t ROOT_KEY_PREFIX = 12;
static_assert(std::all_of(STATS_KEYS.begin(), STATS_KEYS.end(),
                          [](std::string_view key) { return key.size() < ROOT_KEY_PREFIX; }));

size_t stats_key_index(const std::string& key) {
    for (size_t i = 0; i < STATS_KEYS.size(); ++i) {
        if (key == STATS_KEYS[i]) return i;
    }
    return STATS_KEYS.size();
}

// The next value's number; 0, with the value skipped, when it is of another kind.
uint64_t read_count(JsonReader& reader) {
    uint64_t number = 0;
    if (!reader.read_number(number)) reader.skip_value();
    return number;
}

// Element i of an array gives counts[i]; a non-number element gives 0 and
// extra elements are only checked. Any other value leaves `counts` as it is.
void read_counts(JsonReader& reader, std::span<uint64_t> counts) {
    if (!reader.enter('[')) {
        reader.skip_value();
        return;
    }
    for (size_t i = 0; reader.more(']'); ++i) {
        if (i < counts.size()) {
            counts[i] = read_count(reader);
        } else {
            reader.skip_value();
        }
    }
}

// Numeric members of an object, by cleaned name, in file order until the
// table holds MAX_STATS_NAMES names; members with an empty key or a value of
// another kind are skipped. Any other value leaves `table` as it is.
void read_table(JsonReader& reader, NameTable& table) {
    if (!reader.enter('{')) {
        reader.skip_value();
        return;
    }
    std::string key;
    while (reader.more('}')) {
        // Once full, the rest of a long or hostile table is checked, not kept.
        const bool room = table.size() < MAX_STATS_NAMES;
        if (!reader.read_key(key, room ? std::string::npos : 0)) return;
        uint64_t number = 0;
        if (!reader.read_number(number)) {
            reader.skip_value();
            continue;
        }
        if (room && !key.empty()) table[clean_stats_name(key)] = number;
    }
}

}  // namespace

std::string stats_to_json(const GameStats& stats) {
    std::string out;
    out.reserve(512 + 48 * (stats.maps.size() + stats.missions.size()));
    out += "{\n  \"version\": 1,\n  \"total\": ";
    append_number(out, stats.total);
    out += ",\n  \"day\": ";
    append_number(out, non_negative(stats.day));
    out += ",\n  \"today\": ";
    append_number(out, stats.today);
    out += ",\n  \"week\": ";
    append_number(out, non_negative(stats.week));
    out += ",\n  \"this_week\": ";
    append_number(out, stats.this_week);
    out += ",\n  \"modes\": [";
    for (size_t i = 0; i < stats.modes.size(); ++i) {
        if (i > 0) out += ", ";
        append_number(out, stats.modes[i]);
    }
    out += "],\n  \"houses\": [";
    for (size_t i = 0; i < stats.houses.size(); ++i) {
        if (i > 0) out += ", ";
        append_number(out, stats.houses[i]);
    }
    out += "],\n  \"duration_s\": ";
    append_number(out, stats.duration_s);
    out += ",\n  \"timed_games\": ";
    append_number(out, stats.timed_games);
    out += ",\n";
    append_table(out, "maps", stats.maps);
    out += ",\n";
    append_table(out, "missions", stats.missions);
    out += "\n}\n";
    return out;
}

void JsonReader::skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
}

bool JsonReader::require(char c) {
    if (!ok_ || pos_ >= text_.size() || text_[pos_] != c) {
        ok_ = false;
        return false;
    }
    ++pos_;
    return true;
}

std::string JsonReader::read_string() {
    std::string out;
    scan_string(out, std::string::npos);
    return out;
}

void JsonReader::scan_string(std::string& out, size_t keep) {
    skip_space();
    if (!require('"')) return;
    // Whole runs are appended, so a kept string takes its own size, not a doubling.
    auto take = [&](size_t from, size_t count) {
        if (out.size() < keep) out.append(text_.substr(from, std::min(count, keep - out.size())));
    };
    while (pos_ < text_.size()) {
        const size_t stop = text_.find_first_of("\"\\", pos_);
        if (stop == std::string_view::npos) break;
        take(pos_, stop - pos_);
        pos_ = stop + 1;
        if (text_[stop] == '"') return;
        // A backslash only keeps the next byte literal; there are no escapes.
        if (pos_ < text_.size()) {
            take(pos_, 1);
            ++pos_;
        }
    }
    pos_ = text_.size();
    ok_ = false;  // the text ended inside the string
}

uint64_t JsonReader::scan_number() {
    if (text_[pos_] == '-') {
        // Counts are never negative: a negative number, or a lone minus, reads as 0.
        ++pos_;
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
        return 0;
    }
    uint64_t n = 0;
    while (pos_ < text_.size() && is_digit(text_[pos_]) && n <= MAX_JSON_NUMBER_PREFIX) {
        n = n * 10 + static_cast<uint64_t>(text_[pos_] - '0');
        ++pos_;
    }
    return n;
}

JsonValue JsonReader::read_value() {
    JsonValue value;
    if (!ok_) return value;
    skip_space();
    if (pos_ >= text_.size()) {
        ok_ = false;
        return value;
    }
    // Checked before descending, so hostile nesting never recurses deeply.
    if (depth_ + 1 > MAX_JSON_DEPTH) {
        ok_ = false;
        return value;
    }
    ++depth_;
    char c = text_[pos_];
    if (c == '{') {
        ++pos_;
        value.kind = JsonValue::Kind::object;
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == '}') {
            ++pos_;
        } else {
            while (ok_) {
                std::string key = read_string();
                if (!ok_) break;
                skip_space();
                if (!require(':')) break;
                JsonValue member = read_value();
                if (!ok_) break;
                value.object.emplace_back(std::move(key), std::move(member));
                skip_space();
                if (pos_ < text_.size() && text_[pos_] == ',') {
                    ++pos_;
                    continue;
                }
                require('}');
                break;
            }
        }
    } else if (c == '[') {
        ++pos_;
        value.kind = JsonValue::Kind::array;
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == ']') {
            ++pos_;
        } else {
            while (ok_) {
                JsonValue element = read_value();
                if (!ok_) break;
                value.array.push_back(std::move(element));
                skip_space();
                if (pos_ < text_.size() && text_[pos_] == ',') {
                    ++pos_;
                    continue;
                }
                require(']');
                break;
            }
        }
    } else if (c == '"') {
        value.kind = JsonValue::Kind::string;
        value.string = read_string();
    } else if (is_digit(c) || c == '-') {
        value.number = scan_number();
    } else {
        ok_ = false;
    }
    --depth_;
    return value;
}

char JsonReader::peek_value() {
    if (!ok_) return 0;
    skip_space();
    // Checked before descending, so hostile nesting never recurses deeply.
    if (pos_ >= text_.size() || depth_ + 1 > MAX_JSON_DEPTH) {
        ok_ = false;
        return 0;
    }
    return text_[pos_];
}

bool JsonReader::enter(char open) {
    if (peek_value() != open) return false;
    ++pos_;
    ++depth_;
    fresh_ |= uint32_t{1} << depth_;
    return true;
}

bool JsonReader::more(char close) {
    if (!ok_) return false;
    skip_space();
    const uint32_t bit = uint32_t{1} << depth_;
    const bool first = (fresh_ & bit) != 0;
    fresh_ &= ~bit;
    if (pos_ < text_.size() && text_[pos_] == (first ? close : ',')) {
        ++pos_;
        if (!first) return true;
    } else if (first) {
        return true;  // the first member or element, checked as it is read
    } else if (!require(close)) {
        return false;
    }
    --depth_;
    return false;
}

bool JsonReader::read_key(std::string& key, size_t keep) {
    key.clear();
    scan_string(key, keep);
    skip_space();
    return require(':');
}

bool JsonReader::read_number(uint64_t& number) {
    const char c = peek_value();
    if (!is_digit(c) && c != '-') return false;
    number = scan_number();
    return true;
}

void JsonReader::skip_value() {
    const char c = peek_value();
    if (c == '{') {
        enter('{');
        std::string none;  // keeps nothing, so never allocates
        while (more('}')) {
            if (read_key(none, 0)) skip_value();
        }
    } else if (c == '[') {
        enter('[');
        while (more(']')) skip_value();
    } else if (c == '"') {
        std::string none;
        scan_string(none, 0);
    } else if (is_digit(c) || c == '-') {
        scan_number();
    } else {
        ok_ = false;
    }
}

// Walks the root object member by member, so that memory follows what is
// kept (at most 2 x 300 names), never the size of what is skipped.
bool parse_stats_json(std::string_view text, GameStats& out) {
    JsonReader reader(text);
    if (!reader.enter('{')) return false;

    GameStats stats;
    std::array<bool, STATS_KEY_COUNT> seen{};
    bool version_is_1 = false;
    std::string key;
    while (reader.more('}')) {
        if (!reader.read_key(key, ROOT_KEY_PREFIX)) break;
        const size_t index = stats_key_index(key);
        // Only the first member of each name counts; the rest is checked and skipped.
        if (index == STATS_KEY_COUNT || seen[index]) {
            reader.skip_value();
            continue;
        }
        seen[index] = true;
        switch (index) {
            case VERSION: {
                uint64_t version = 0;
                if (reader.read_number(version)) {
                    version_is_1 = version == 1;
                } else {
                    reader.skip_value();
                }
                break;
            }
            case TOTAL: stats.total = read_count(reader); break;
            case DAY: stats.day = static_cast<int64_t>(read_count(reader)); break;
            case TODAY: stats.today = read_count(reader); break;
            case WEEK: stats.week = static_cast<int64_t>(read_count(reader)); break;
            case THIS_WEEK: stats.this_week = read_count(reader); break;
            case MODES: read_counts(reader, stats.modes); break;
            case HOUSES: read_counts(reader, stats.houses); break;
            case DURATION_S: stats.duration_s = read_count(reader); break;
            case TIMED_GAMES: stats.timed_games = read_count(reader); break;
            case MAPS: read_table(reader, stats.maps); break;
            case MISSIONS: read_table(reader, stats.missions); break;
            default: break;
        }
    }
    // A failure anywhere in the root object, even in a skipped member, refuses the whole file.
    if (!reader.ok() || !version_is_1) return false;

    out = std::move(stats);
    return true;
}

}  // namespace quorvane
