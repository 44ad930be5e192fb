// Feeds arbitrary bytes to the statistics file reader. Beyond not crashing:
// skipping a value accepts exactly what reading it builds, and ends at the same
// byte; the member-by-member reader gives exactly the record of a reference
// that builds the whole tree first; a file that loads gives bounded, clean
// tables; and writing the result and reading it back gives the same record.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "stats/stats_file.hpp"
#include "fuzz_check.hpp"

namespace {

using quorvane::GameStats;
using quorvane::JsonReader;
using quorvane::JsonValue;
using quorvane::NameTable;

using quorvane::fuzzing::check;

// The reference: the whole document as a tree, then its first members by name.
const JsonValue* first_member(const JsonValue& object, std::string_view key) {
    for (const auto& member : object.object) {
        if (member.first == key) return &member.second;
    }
    return nullptr;
}

uint64_t number_or_zero(const JsonValue* value) {
    return value != nullptr && value->kind == JsonValue::Kind::number ? value->number : 0;
}

int64_t period_or_default(const JsonValue* value) {
    if (value == nullptr) return -1;
    return static_cast<int64_t>(number_or_zero(value));
}

template <size_t N>
void fill_counts(std::array<uint64_t, N>& counts, const JsonValue* value) {
    if (value == nullptr || value->kind != JsonValue::Kind::array) return;
    for (size_t i = 0; i < N && i < value->array.size(); ++i) counts[i] = number_or_zero(&value->array[i]);
}

void fill_table(NameTable& table, const JsonValue* value) {
    if (value == nullptr || value->kind != JsonValue::Kind::object) return;
    for (const auto& [key, entry] : value->object) {
        if (table.size() >= quorvane::MAX_STATS_NAMES) break;
        if (entry.kind != JsonValue::Kind::number || key.empty()) continue;
        table[quorvane::clean_stats_name(key)] = entry.number;
    }
}

bool reference_parse(std::string_view text, GameStats& out) {
    JsonReader reader(text);
    JsonValue root = reader.read_value();
    if (!reader.ok() || root.kind != JsonValue::Kind::object) return false;
    const JsonValue* version = first_member(root, "version");
    if (version == nullptr || version->kind != JsonValue::Kind::number || version->number != 1) return false;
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

bool writable_back(const GameStats& s) {
    // The writer turns a negative day or week into 0, and the reader skips
    // empty names, so only other records come back unchanged.
    if (s.day < 0 || s.week < 0) return false;
    return !s.maps.contains("") && !s.missions.contains("");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quorvane;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    JsonReader reader(text);
    reader.read_value();
    check(reader.position() <= size);
    JsonReader skipper(text);
    skipper.skip_value();
    check(skipper.ok() == reader.ok());
    if (reader.ok()) check(skipper.position() == reader.position());

    GameStats sentinel;
    sentinel.total = 42;
    sentinel.maps = {{"sentinel", 1}};
    GameStats expected = sentinel;
    const bool expected_ok = reference_parse(text, expected);
    GameStats out = sentinel;
    const bool ok = parse_stats_json(text, out);
    check(ok == expected_ok);
    check(out == expected);
    if (!ok) {
        check(out == sentinel);  // a failed parse leaves the record untouched
        return 0;
    }
    for (const NameTable* table : {&out.maps, &out.missions}) {
        check(table->size() <= MAX_STATS_NAMES);
        for (const auto& entry : *table) check(clean_stats_name(entry.first) == entry.first);
    }
    if (writable_back(out)) {
        GameStats again;
        check(parse_stats_json(stats_to_json(out), again));
        check(again == out);
    }
    return 0;
}
