// The tables that grow without a pause (the member index, the client table)
// driven through many doublings with finds, insertions and removals
// interleaved, against a std::unordered_map model: an entry lost, duplicated
// or left unfindable while entries move between the arrays shows up as a
// disagreement or in fault().

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/client_table.hpp"
#include "core/member_index.hpp"

namespace quorvane::testing {
namespace {

const Room* fake_room(uint64_t n) { return reinterpret_cast<const Room*>(static_cast<uintptr_t>(0x1000 + 64 * n)); }

struct Workload {
    const char* name;
    uint64_t key_space;   // keys drawn from [0, key_space): small spaces make replacements and misses
    unsigned erase_per_mille;
    bool clustered;       // keys in runs of consecutive values
};

class MemberIndexGrowth : public ::testing::TestWithParam<Workload> {};

TEST_P(MemberIndexGrowth, AgreesWithAModelThroughEveryDoubling) {
    const Workload w = GetParam();
    std::mt19937_64 rng(0x5EED ^ w.key_space ^ w.erase_per_mille);
    MemberIndex index;
    index.set_hash_key(rng());
    std::unordered_map<uint64_t, std::pair<const Room*, uint8_t>> model;
    std::vector<uint64_t> recent;  // keys recently put, for removals that hit
    const auto draw_key = [&] {
        const uint64_t k = rng() % w.key_space;
        return w.clustered ? (k & ~uint64_t{15}) * 7919 % w.key_space + (k & 15) : k;
    };
    const int steps = 400000;
    for (int step = 0; step < steps; ++step) {
        const unsigned op = static_cast<unsigned>(rng() % 1000);
        if (op < w.erase_per_mille && !recent.empty()) {
            const size_t pick = rng() % recent.size();
            const uint64_t key = recent[pick];
            recent[pick] = recent.back();
            recent.pop_back();
            const auto m = model.find(key);
            // Now and then a removal naming the wrong room or slot, which must not remove.
            const bool wrong = m != model.end() && rng() % 8 == 0;
            const Room* room = m == model.end() ? fake_room(1) : m->second.first;
            const uint8_t slot = m == model.end() ? 0 : static_cast<uint8_t>(m->second.second + (wrong ? 1 : 0));
            const bool expected = m != model.end() && !wrong;
            ASSERT_EQ(index.erase_if_at(key, room, slot), expected) << "step " << step;
            if (expected) model.erase(m);
        } else {
            const uint64_t key = draw_key();
            const Room* room = fake_room(rng() % 1000);
            const uint8_t slot = static_cast<uint8_t>(rng() % 8);
            index.put(key, room, slot);
            model[key] = {room, slot};
            recent.push_back(key);
        }
        const uint64_t probe = draw_key();
        const MemberIndex::Place found = index.find(probe);
        const auto m = model.find(probe);
        if (m == model.end()) {
            ASSERT_EQ(found.room, nullptr) << "step " << step;
        } else {
            ASSERT_EQ(found.room, m->second.first) << "step " << step;
            ASSERT_EQ(found.slot, m->second.second) << "step " << step;
        }
        ASSERT_EQ(index.size(), model.size()) << "step " << step;
        if (step % 4099 == 0) {
            ASSERT_EQ(index.fault(), "") << "step " << step;
        }
    }
    ASSERT_EQ(index.fault(), "");
    for (const auto& [key, place] : model) {
        const MemberIndex::Place found = index.find(key);
        ASSERT_EQ(found.room, place.first);
        ASSERT_EQ(found.slot, place.second);
    }
    // Emptied completely, in the middle of growth or not, nothing is left.
    for (const auto& [key, place] : model) ASSERT_TRUE(index.erase_if_at(key, place.first, place.second));
    EXPECT_EQ(index.size(), 0u);
    EXPECT_EQ(index.fault(), "");
}

INSTANTIATE_TEST_SUITE_P(Workloads, MemberIndexGrowth,
                         ::testing::Values(Workload{"grow_only", uint64_t{1} << 40, 0, false},
                                           Workload{"churn", uint64_t{1} << 40, 300, false},
                                           Workload{"churn_clustered", uint64_t{1} << 40, 400, true},
                                           Workload{"small_space_replacing", 50000, 350, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The client table through growth to a few hundred thousand records, with
// records seen again, looked up and expired: every record found with its own
// stamp, none left over, and none moved in memory while it exists.
TEST(ClientTableGrowth, AgreesWithAModelAndKeepsRecordsInPlace) {
    std::mt19937_64 rng(42);
    ClientTable table;
    table.set_hash_key(rng());
    std::unordered_map<uint32_t, uint64_t> model;  // address -> last seen
    std::unordered_map<uint32_t, const Client*> places;
    uint64_t now = 1000;
    for (int step = 0; step < 300000; ++step) {
        now += rng() % 3;
        // Mostly new addresses (in runs, as a crowd behind one network would be),
        // some seen again.
        uint32_t address = static_cast<uint32_t>(rng());
        if (rng() % 4 == 0 && !model.empty()) {
            address = static_cast<uint32_t>(rng() % 1024) + 0x0A000000u;
        } else if (rng() % 2 == 0) {
            address = (address & 0xFFFFFF00u) | static_cast<uint32_t>(step & 0xFF);
        }
        const Client& c = table.see(address, now);
        model[address] = now;
        const auto [place, added] = places.emplace(address, &c);
        ASSERT_EQ(place->second, &c) << "record of an address moved, step " << step;
        (void)added;

        const uint32_t probe = rng() % 2 == 0 ? address ^ 1 : static_cast<uint32_t>(rng() % 1024) + 0x0A000000u;
        const Client* found = table.find(probe);
        const auto m = model.find(probe);
        ASSERT_EQ(found != nullptr, m != model.end()) << "step " << step;
        if (found != nullptr) {
            ASSERT_EQ(found->last_seen_ms, m->second);
        }

        if (step % 20011 == 0) {
            table.prune(now);
            for (auto it = model.begin(); it != model.end();) {
                if (age_ms(now, it->second) > CLIENT_IDLE_MS) {
                    places.erase(it->first);
                    it = model.erase(it);
                } else {
                    ++it;
                }
            }
            ASSERT_EQ(table.fault(), "") << "step " << step;
        }
        ASSERT_EQ(table.size(), model.size()) << "step " << step;
    }
    ASSERT_EQ(table.fault(), "");
    size_t listed = 0;
    for (const auto& [address, client] : table.records()) {
        ++listed;
        const auto m = model.find(address);
        ASSERT_NE(m, model.end());
        ASSERT_EQ(client.last_seen_ms, m->second);
        ASSERT_EQ(&client, places.at(address));
    }
    EXPECT_EQ(listed, model.size());
}

}  // namespace
}  // namespace quorvane::testing
