// The statistics file reader's memory follows what it keeps, never the size of
// what it skips. Every allocation of this test program is counted through the
// replaced global operator new below.

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "stats/stats_file.hpp"

namespace {

std::atomic<size_t> live_bytes{0};
std::atomic<size_t> peak_bytes{0};

// The block's usable size is counted, so a block needs no header and the
// sanitizers still see the caller's own pointer.
void* counted_alloc(size_t size) noexcept {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) return nullptr;
    const size_t live = live_bytes.fetch_add(malloc_usable_size(block), std::memory_order_relaxed) +
                        malloc_usable_size(block);
    size_t peak = peak_bytes.load(std::memory_order_relaxed);
    while (live > peak && !peak_bytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
    return block;
}

void counted_free(void* block) noexcept {
    if (block == nullptr) return;
    live_bytes.fetch_sub(malloc_usable_size(block), std::memory_order_relaxed);
    std::free(block);
}

void* counted_alloc_or_throw(size_t size) {
    void* block = counted_alloc(size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

}  // namespace

void* operator new(size_t size) { return counted_alloc_or_throw(size); }
void* operator new[](size_t size) { return counted_alloc_or_throw(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void operator delete(void* block) noexcept { counted_free(block); }
void operator delete[](void* block) noexcept { counted_free(block); }
void operator delete(void* block, size_t) noexcept { counted_free(block); }
void operator delete[](void* block, size_t) noexcept { counted_free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { counted_free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { counted_free(block); }

namespace quorvane {
namespace {

// Heap bytes taken since construction: at their highest, and still held now.
class HeapProbe {
public:
    HeapProbe() : base_(live_bytes.load()) { peak_bytes.store(base_); }
    size_t peak() const { return peak_bytes.load() - base_; }
    size_t held() const { return live_bytes.load() - base_; }

private:
    size_t base_;
};

constexpr size_t FIVE_MB = size_t{5} << 20;
// Room for the few small temporaries of a parse, whatever the file's size.
constexpr size_t SLACK_BYTES = 4096;

// "0,0,...,0" of about `bytes` bytes.
std::string zeros(size_t bytes) {
    std::string out;
    out.reserve(bytes + 1);
    out += '0';
    while (out.size() < bytes) out += ",0";
    return out;
}

std::string members(int count, const std::string& value) {
    std::string out;
    for (int i = 0; i < count; ++i) out += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + value;
    return out;
}

TEST(ParseStatsJsonMemory, TheCountingAllocatorSeesABuiltTree) {
    // Guards the test below against passing because nothing was counted.
    const std::string text = "[" + zeros(100'000) + "]";
    HeapProbe probe;
    JsonReader reader(text);
    JsonValue tree = reader.read_value();
    ASSERT_TRUE(reader.ok());
    EXPECT_GT(probe.peak(), 10 * text.size());
}

TEST(ParseStatsJsonMemory, PeakFollowsTheKeptDataNotTheFile) {
    struct Case {
        const char* name;
        std::function<std::string()> text;
        bool loads;
        size_t names;  // names kept in maps and missions together
    };
    const std::string big_name(1'000'000, 'n');
    const Case cases[] = {
        {"5 MB array under an unknown key", [] { return "{\"version\":1,\"x\":[" + zeros(FIVE_MB) + "]}"; }, true, 0},
        {"5 MB array before the version",
         [] { return "{\"x\":[" + zeros(FIVE_MB) + "],\"version\":1}"; }, true, 0},
        {"5 MB array cut off", [] { return "{\"version\":1,\"x\":[" + zeros(FIVE_MB); }, false, 0},
        {"5 MB string under an unknown key",
         [] { return "{\"version\":1,\"x\":\"" + std::string(FIVE_MB, 'a') + "\"}"; }, true, 0},
        {"5 MB unknown key", [] { return "{\"version\":1,\"" + std::string(FIVE_MB, 'k') + "\":1}"; }, true, 0},
        {"5 MB of members in an unknown object",
         [] { return "{\"version\":1,\"x\":{" + members(500'000, "[0]") + "}}"; }, true, 0},
        {"5 MB of extra modes elements",
         [] { return "{\"version\":1,\"modes\":[1,2,3," + zeros(FIVE_MB) + "]}"; }, true, 0},
        {"5 MB of duplicate totals",
         [] {
             std::string t = "{\"version\":1";
             while (t.size() < FIVE_MB) t += ",\"total\":[1]";
             return t + "}";
         },
         true, 0},
        {"100 000 map members", [] { return "{\"version\":1,\"maps\":{" + members(100'000, "1") + "}}"; }, true,
         MAX_STATS_NAMES},
        {"100 000 members in a second maps member",
         [] { return "{\"version\":1,\"maps\":{\"a\":1},\"maps\":{" + members(100'000, "1") + "}}"; }, true, 1},
        {"100 000 mission members with string values",
         [] { return "{\"version\":1,\"missions\":{" + members(100'000, "\"x\"") + "}}"; }, true, 0},
        {"a kept 1 MB name",
         [&big_name] { return "{\"version\":1,\"maps\":{\"" + big_name + "\":1," + members(1000, "1") + "}}"; },
         true, MAX_STATS_NAMES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = c.text();
        size_t peak = 0;
        size_t held = 0;
        bool loaded = false;
        size_t names = 0;
        {
            GameStats out;  // a fresh record holds no heap memory
            HeapProbe probe;
            loaded = parse_stats_json(text, out);
            peak = probe.peak();
            held = probe.held();
            names = out.maps.size() + out.missions.size();
        }
        EXPECT_EQ(loaded, c.loads);
        EXPECT_EQ(names, c.names);
        // A kept name is briefly held three times: as read, and twice while it is cleaned.
        EXPECT_LE(peak, 4 * held + SLACK_BYTES) << "peak " << peak << " bytes, kept " << held
                                               << " bytes, file " << text.size() << " bytes";
    }
}

}  // namespace
}  // namespace quorvane
