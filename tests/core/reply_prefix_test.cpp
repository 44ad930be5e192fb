// The reply budget per destination /24: forged requests aimed at one network
// draw at most its share, and the table of prefixes stays bounded whatever
// sources are forged.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "protocol/messages.hpp"
#include "core/prefix_budget.hpp"
#include "core/server.hpp"
#include "server_fixture.hpp"

namespace quorvane::testing {
namespace {

size_t status_cost(ServerFixture& f) { return encode_status_reply(f.server->status_text(f.now)).size() + 28; }

// Sends one StatusRequest from each endpoint; the number answered.
size_t ask_status(ServerFixture& f, const std::vector<Endpoint>& from) {
    size_t answered = 0;
    for (const Endpoint& e : from) answered += f.send(e, encode_status_request()).size();
    return answered;
}

std::vector<Endpoint> victim_network(int count) {  // 10.9.9.0/24, many ports per address
    std::vector<Endpoint> v;
    for (int i = 0; i < count; ++i) v.push_back(ep(10, 9, 9, static_cast<uint8_t>(i % 250 + 1), static_cast<uint16_t>(1000 + i)));
    return v;
}

std::vector<Endpoint> players(int count) {  // one address in each of `count` other /24s
    std::vector<Endpoint> v;
    for (int i = 0; i < count; ++i) v.push_back(ep(10, 1, static_cast<uint8_t>(i), 7, 5000));
    return v;
}

TEST(ReplyPrefixBudget, ForgedRequestsAimedAtOneNetworkLeaveTheRestForOthers) {
    const struct {
        const char* name;
        int32_t prefix_kbps;
        bool players_all_answered;
    } cases[] = {
        {"per-/24 budget on", 8, true},
        {"per-/24 budget off: the forged flood takes the server's whole budget", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerFixture f;
        f.settings.reply_total_kbps = 64;  // 65536 bytes a second
        f.settings.reply_prefix_kbps = c.prefix_kbps;
        f.make();
        const size_t cost = status_cost(f);
        const size_t victim_answered = ask_status(f, victim_network(400));
        if (c.prefix_kbps > 0) {
            EXPECT_EQ(victim_answered, 8192 / cost);
        } else {
            EXPECT_EQ(victim_answered, 65536 / cost);
        }
        const size_t players_answered = ask_status(f, players(40));
        if (c.players_all_answered) {
            EXPECT_EQ(players_answered, 40u);
        } else {
            EXPECT_EQ(players_answered, 0u);
        }
        EXPECT_EQ(f.server->counters().rate_limited, 440 - victim_answered - players_answered);
    }
}

TEST(ReplyPrefixBudget, TheNetworksShareRefillsAndIsKeptPerSlash24) {
    ServerFixture f;
    f.settings.reply_total_kbps = 0;
    f.settings.reply_prefix_kbps = 4;  // 4096 bytes a second to each /24
    f.make();
    const size_t share = 4096 / status_cost(f);
    ASSERT_GE(share, 2u);
    EXPECT_EQ(ask_status(f, victim_network(50)), share);
    // The next /24 up and down are other networks; the same /24 on another port is not.
    EXPECT_EQ(ask_status(f, {ep(10, 9, 8, 1, 1), ep(10, 9, 10, 1, 1)}), 2u);
    EXPECT_EQ(ask_status(f, {ep(10, 9, 9, 77, 40000)}), 0u);
    f.advance(1000);  // one second refills one share
    EXPECT_EQ(ask_status(f, victim_network(50)), share);
}

TEST(ReplyPrefixBudget, AReplyTheServerWideBudgetRefusesCostsTheNetworkNothing) {
    ServerFixture f;
    f.settings.reply_total_kbps = 1;   // 1024 bytes a second for everyone
    f.settings.reply_prefix_kbps = 8;
    f.make();
    const size_t cost = status_cost(f);
    const Endpoint a = ep(10, 2, 2, 1, 1);
    EXPECT_EQ(ask_status(f, {a}), 1u);
    const double after_one = f.server->reply_prefixes().tokens_of(a.address);
    EXPECT_DOUBLE_EQ(after_one, 8192.0 - static_cast<double>(cost));
    // The server-wide bucket is now short: refused there, nothing is taken from 10.2.2.0/24.
    EXPECT_EQ(ask_status(f, {ep(10, 2, 2, 2, 1), ep(10, 2, 2, 3, 1)}), 1024 / cost - 1);
    EXPECT_DOUBLE_EQ(f.server->reply_prefixes().tokens_of(a.address),
                     after_one - static_cast<double>((1024 / cost - 1) * cost));
}

TEST(ReplyPrefixBudget, TheTableStaysBoundedAndANetworkInDebtKeepsItsDebt) {
    ServerFixture f;
    f.settings.reply_total_kbps = 0;
    f.settings.reply_prefix_kbps = 2;  // 2048 bytes a second: two status replies drain a /24
    f.settings.control_burst = 100000;
    f.make();
    const std::vector<Endpoint> victim = victim_network(10);
    const size_t share = ask_status(f, victim);
    ASSERT_GE(share, 1u);
    // Replies to 30 000 other /24s (every source forged), within the same second.
    for (uint32_t i = 0; i < 30000; ++i) {
        f.send(Endpoint{0x0B000000u + (i << 8), 1000}, encode_status_request());
        ASSERT_LE(f.server->reply_prefixes().prefixes_held(), PrefixBudget::CAPACITY);
        if (i % 300 == 0) f.advance(1);
    }
    EXPECT_EQ(f.server->reply_prefixes().prefixes_held(), PrefixBudget::CAPACITY);
    // The victim's bucket was the most drained of its set, so none of them displaced it.
    EXPECT_EQ(ask_status(f, victim), 0u);
}

TEST(ReplyPrefixBudget, AFullBucketGivesWayExactlyAndTheNearestToFullOtherwise) {
    PrefixBudget table(12345);
    const double rate = 1000.0;  // bytes a second, also the burst
    // Find WAYS + 1 prefixes of one set by filling: a prefix that evicts nobody
    // while the table has room is simply stored.
    std::vector<uint32_t> held;
    for (uint32_t p = 1; held.size() < 200; ++p) {
        ASSERT_TRUE(table.take(p << 8, 600.0, rate, 0));
        held.push_back(p << 8);
    }
    EXPECT_EQ(table.prefixes_held(), 200u);
    // A second later every bucket is full again: a new flood of prefixes may take
    // their places, and a returning prefix gets a full bucket, as it would have.
    for (uint32_t p = 1000; p < 1000 + PrefixBudget::CAPACITY * 8; ++p) table.take(p << 8, 1.0, rate, 1000);
    EXPECT_EQ(table.prefixes_held(), PrefixBudget::CAPACITY);
    EXPECT_TRUE(table.take(held[0], 1000.0, rate, 1000));
    EXPECT_FALSE(table.take(held[0], 1.0, rate, 1000));
}

}  // namespace
}  // namespace quorvane::testing
