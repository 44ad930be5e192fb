// The network simulator: the same seed and times give the same run; each
// fault does what it says and nothing else.
#include <gtest/gtest.h>

#include <vector>

#include "client/link_simulator.hpp"

namespace quorvane::client {
namespace {

// Feeds numbered datagrams through a simulator on a hand-driven millisecond clock and records when
// each one comes out. The test then compares that record with what a single setting should do to
// it. Each run builds its own simulator, so no state passes between cases and two runs can be
// compared whole.
struct Arrival {
    uint64_t at;
    uint32_t n;
    bool operator==(const Arrival&) const = default;
};

// 1000 datagrams of 100 bytes, one a millisecond; what comes out and when.
std::vector<Arrival> run(const SimulatorSettings& s, size_t size = 100) {
    NetworkSimulator sim(s);
    std::vector<Arrival> out;
    // Pushing ends after the first second; the other 19 let delayed datagrams drain, since one
    // still inside at the end would count as lost.
    for (uint64_t now = 0; now < 20000; ++now) {
        if (now < 1000) {
            std::vector<uint8_t> bytes(size);
            // The number takes two bytes, low first: 999 is stored as 0xE7, 0x03. So size must be
            // at least 2.
            bytes[0] = static_cast<uint8_t>(now);
            bytes[1] = static_cast<uint8_t>(now >> 8);
            sim.push({Endpoint{1, 2}, std::move(bytes), 0}, now);
        }
        // Popping follows the push within the same millisecond, so an undelayed datagram n arrives
        // at exactly n.
        SimDatagram d;
        while (sim.pop(now, d)) out.push_back({now, uint32_t(d.bytes[0] | (d.bytes[1] << 8))});
    }
    return out;
}

bool in_order(const std::vector<Arrival>& a) {
    // Equal neighbours pass, so a duplicate is not disorder; gaps and an empty run pass too.
    for (size_t i = 1; i < a.size(); ++i)
        if (a[i].n < a[i - 1].n) return false;
    return true;
}

TEST(NetworkSimulator, EachFaultAloneAndTheSameSeedTheSameRun) {
    {
        SCOPED_TRACE("off");
        const auto a = run({});
        ASSERT_EQ(a.size(), 1000u);
        for (uint32_t i = 0; i < 1000; ++i) EXPECT_EQ(a[i], (Arrival{i, i}));
    }
    {
        SCOPED_TRACE("latency");
        SimulatorSettings s;
        s.latency_ms = 40;
        const auto a = run(s);
        ASSERT_EQ(a.size(), 1000u);
        for (uint32_t i = 0; i < 1000; ++i) EXPECT_EQ(a[i], (Arrival{i + 40, i}));
    }
    {
        SCOPED_TRACE("loss");
        SimulatorSettings s;
        s.loss_permille = 100;
        s.seed = 7;
        const auto a = run(s);
        EXPECT_NEAR(double(a.size()), 900, 40);
        EXPECT_TRUE(in_order(a));
        EXPECT_EQ(run(s), a) << "same seed, same run";
        s.seed = 8;
        // Without this, a simulator that ignored its seed would pass the check above.
        EXPECT_NE(run(s), a);
    }
    {
        SCOPED_TRACE("jitter does not reorder");
        SimulatorSettings s;
        s.latency_ms = 50;
        s.jitter_ms = 20;
        const auto a = run(s);
        ASSERT_EQ(a.size(), 1000u);
        EXPECT_TRUE(in_order(a));
        uint64_t lo = UINT64_MAX, hi = 0;
        for (const auto& x : a) {
            // Datagram n is pushed at millisecond n, so the difference is its delay. The bounds
            // below need jitter to act both ways: never under 50 - 20 = 30, and sometimes over 60.
            lo = std::min(lo, x.at - x.n);
            hi = std::max(hi, x.at - x.n);
        }
        EXPECT_GE(lo, 30u);
        EXPECT_GT(hi, 60u);
    }
    {
        SCOPED_TRACE("reordering");
        SimulatorSettings s;
        s.latency_ms = 20;
        s.reorder_permille = 100;
        const auto a = run(s);
        ASSERT_EQ(a.size(), 1000u);
        EXPECT_FALSE(in_order(a));
    }
    {
        SCOPED_TRACE("duplication");
        SimulatorSettings s;
        s.duplicate_permille = 200;
        const auto a = run(s);
        EXPECT_NEAR(double(a.size()), 1200, 50);
    }
    {
        SCOPED_TRACE("bandwidth: 100 KB/s spaces 1000-byte datagrams about 10 ms apart");
        SimulatorSettings s;
        s.bandwidth_kbps = 100;
        const auto a = run(s, 1000);
        // A second's worth of input at 1 MB/s: the queue bound of the link drops the excess.
        ASSERT_GT(a.size(), 50u);
        // 1000 bytes at 100 bytes per ms take 10 ms; one more or less allows for whole-millisecond
        // times.
        for (size_t i = 1; i < a.size(); ++i) {
            EXPECT_GE(a[i].at - a[i - 1].at, 9u);
            EXPECT_LE(a[i].at - a[i - 1].at, 11u);
        }
    }
}

}  // namespace
}  // namespace quorvane::client
