// The core shared by the I/O threads: each thread reads the clock at the start
// of its own pass, so readings reach the lock out of order; the core must
// still see the times of a monotonic clock.

#include "app/shared_core.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/server.hpp"

namespace quorvane {
namespace {

TEST(SharedCore, TheCoreNeverSeesTimeGoBack) {
    Server server(Settings{}, 42);
    SharedCore core(server);
    std::vector<uint64_t> seen;
    for (uint64_t reading : {1000u, 1400u, 1200u, 1400u, 1401u, 900u}) {
        core.with(reading, [&](Server& s, uint64_t now_ms) {
            EXPECT_EQ(&s, &server);
            seen.push_back(now_ms);
        });
    }
    EXPECT_EQ(seen, (std::vector<uint64_t>{1000, 1400, 1400, 1400, 1401, 1401}));
    EXPECT_EQ(core.with(0, [](Server&, uint64_t now_ms) { return now_ms; }), 1401u);
}

}  // namespace
}  // namespace quorvane
