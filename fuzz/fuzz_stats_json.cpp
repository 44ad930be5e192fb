// Feeds arbitrary bytes to the statistics file reader. Beyond not crashing, a
// file that loads must give bounded, clean tables, and writing the result and
// reading it back must give the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "stats/stats_file.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

bool writable_back(const quorvane::GameStats& s) {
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

    GameStats sentinel;
    sentinel.total = 42;
    sentinel.maps = {{"sentinel", 1}};
    GameStats out = sentinel;
    if (!parse_stats_json(text, out)) {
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
