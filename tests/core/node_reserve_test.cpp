// The node reserve of the room table: a map whose nodes come from it holds
// and frees them as any other (the sanitizers check each free against its
// allocation and its size), whether it takes fewer nodes than reserved, all
// of them or more, and the blocks it hands out are distinct and of one size.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "core/node_reserve.hpp"

namespace quorvane {
namespace {

using Map = std::map<uint32_t, std::string, std::less<>, ReservingAllocator<std::pair<const uint32_t, std::string>>>;

TEST(NodeReserve, AMapTakesItsNodesFromItAndFreesThemAsAnyOther) {
    struct Case {
        size_t reserved;
        size_t inserted;
    };
    for (const Case c : {Case{40000, 25000}, Case{40000, 40000}, Case{20000, 30000}, Case{1, 3}}) {
        SCOPED_TRACE(std::to_string(c.reserved) + " reserved, " + std::to_string(c.inserted) + " inserted");
        NodeReserve reserve;
        Map map{Map::allocator_type(&reserve)};
        reserve.expect(c.reserved);
        for (uint32_t i = 0; i < c.inserted; ++i) map.emplace_hint(map.end(), i, "room " + std::to_string(i));
        EXPECT_EQ(reserve.left(), c.reserved > c.inserted ? c.reserved - c.inserted : 0);
        reserve.release();
        EXPECT_EQ(reserve.left(), 0u);
        ASSERT_EQ(map.size(), c.inserted);
        // Removals free reserved nodes one by one; new nodes come from the heap.
        for (uint32_t i = 0; i < c.inserted; i += 2) map.erase(i);
        for (uint32_t i = 0; i < c.inserted; i += 4) map.emplace(i, "again");
        size_t expected = 0;
        for (uint32_t i = 0; i < c.inserted; ++i) {
            const auto found = map.find(i);
            if (i % 2 == 1) {
                ASSERT_NE(found, map.end()) << i;
                EXPECT_EQ(found->second, "room " + std::to_string(i));
                ++expected;
            } else if (i % 4 == 0) {
                ASSERT_NE(found, map.end()) << i;
                EXPECT_EQ(found->second, "again");
                ++expected;
            } else {
                EXPECT_EQ(found, map.end()) << i;
            }
        }
        EXPECT_EQ(map.size(), expected);
        // A copy of the map and a map moved from it free what the other allocated.
        Map copy = map;
        Map moved = std::move(map);
        EXPECT_EQ(copy, moved);
    }
}

TEST(NodeReserve, BlocksAreDistinctOfOneSizeAndNoneAreLeftAfterARelease) {
    NodeReserve reserve;
    reserve.expect(1000);
    std::set<void*> blocks;
    for (int i = 0; i < 1000; ++i) {
        void* block = reserve.take(48);
        ASSERT_NE(block, nullptr) << i;
        EXPECT_TRUE(blocks.insert(block).second) << i;
        if (i == 10) {
            EXPECT_EQ(reserve.take(64), nullptr);  // another size is not served from it
        }
    }
    EXPECT_EQ(reserve.take(48), nullptr);
    for (void* block : blocks) ::operator delete(block, 48);
    reserve.expect(500);  // what is not taken of a reserve asked for again is freed by the release
    void* first = reserve.take(32);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(reserve.left(), 499u);
    reserve.release();
    EXPECT_EQ(reserve.take(32), nullptr);
    ::operator delete(first, 32);
}

}  // namespace
}  // namespace quorvane
