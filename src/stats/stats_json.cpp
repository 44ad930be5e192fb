// The writer and the reader of the statistics file's JSON text.

#include <charconv>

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

const JsonValue* first_member(const JsonValue& object, std::string_view key) {
    for (const auto& member : object.object) {
        if (member.first == key) return &member.second;
    }
    return nullptr;
}

uint64_t number_or_zero(const JsonValue* value) {
    return value != nullptr && value->kind == JsonValue::Kind::number ? value->number : 0;
}

// "day" and "week": -1 when absent, 0 when not a number.
int64_t period_or_default(const JsonValue* value) {
    if (value == nullptr) return -1;
    return static_cast<int64_t>(number_or_zero(value));
}

template <size_t N>
void fill_counts(std::array<uint64_t, N>& counts, const JsonValue* value) {
    if (value == nullptr || value->kind != JsonValue::Kind::array) return;
    for (size_t i = 0; i < N && i < value->array.size(); ++i) {
        counts[i] = number_or_zero(&value->array[i]);
    }
}

void fill_table(NameTable& table, const JsonValue* value) {
    if (value == nullptr || value->kind != JsonValue::Kind::object) return;
    for (const auto& [key, entry] : value->object) {
        // Once full, the rest of a long or hostile table is not looked at.
        if (table.size() >= MAX_STATS_NAMES) break;
        if (entry.kind != JsonValue::Kind::number || key.empty()) continue;
        table[clean_stats_name(key)] = entry.number;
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
    skip_space();
    if (!require('"')) return out;
    while (pos_ < text_.size()) {
        char c = text_[pos_++];
        if (c == '"') return out;
        // A backslash only keeps the next byte literal; there are no escapes.
        if (c == '\\' && pos_ < text_.size()) c = text_[pos_++];
        out.push_back(c);
    }
    ok_ = false;  // the text ended inside the string
    return out;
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
    } else if (is_digit(c)) {
        uint64_t n = 0;
        while (pos_ < text_.size() && is_digit(text_[pos_]) && n <= MAX_JSON_NUMBER_PREFIX) {
            n = n * 10 + static_cast<uint64_t>(text_[pos_] - '0');
            ++pos_;
        }
        value.number = n;
    } else if (c == '-') {
        // Counts are never negative: a negative number, or a lone minus, reads as 0.
        ++pos_;
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    } else {
        ok_ = false;
    }
    --depth_;
    return value;
}

bool parse_stats_json(std::string_view text, GameStats& out) {
    JsonReader reader(text);
    JsonValue root = reader.read_value();
    if (!reader.ok() || root.kind != JsonValue::Kind::object) return false;

    const JsonValue* version = first_member(root, "version");
    if (version == nullptr || version->kind != JsonValue::Kind::number || version->number != 1) {
        return false;
    }

    GameStats stats;
    stats.total = number_or_zero(first_member(root, "total"));
    stats.day = period_or_default(first_member(root, "day"));
    stats.today = number_or_zero(first_member(root, "today"));
    stats.week = period_or_default(first_member(root, "week"));
    stats.this_week = number_or_zero(first_member(root, "this_week"));
    fill_counts(stats.modes, first_member(root, "modes"));
    fill_counts(stats.houses, first_member(root, "houses"));
    stats.duration_s = number_or_zero(first_member(root, "duration_s"));
    stats.timed_games = number_or_zero(first_member(root, "timed_games"));
    fill_table(stats.maps, first_member(root, "maps"));
    fill_table(stats.missions, first_member(root, "missions"));

    out = std::move(stats);
    return true;
}

}  // namespace quorvane
