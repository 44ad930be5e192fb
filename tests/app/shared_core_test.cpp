// The core shared by the I/O threads: each thread reads the clock at the start
// of its own pass, so readings reach the lock out of order; the core must
// still see the times of a monotonic clock. And the Server of a running
// threaded server is reached through that lock only.

#include "app/shared_core.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <type_traits>
#include <vector>

#include "app/main_loop.hpp"
#include "core/server.hpp"

namespace quorvane {
namespace {

// Whoever runs the threads takes the Server over whole: neither the shared
// core nor the main loop can be given a Server that someone else still
// holds, and the Server cannot be copied or moved out from under them.
static_assert(std::is_constructible_v<SharedCore, std::unique_ptr<Server>>);
static_assert(!std::is_constructible_v<SharedCore, Server&>);
static_assert(!std::is_constructible_v<SharedCore, Server*>);
static_assert(!std::is_constructible_v<SharedCore, std::shared_ptr<Server>>);
static_assert(!std::is_copy_constructible_v<SharedCore> && !std::is_move_constructible_v<SharedCore>);
static_assert(!std::is_copy_constructible_v<Server> && !std::is_move_constructible_v<Server>);
static_assert(std::is_constructible_v<MainLoop, const Settings&, const std::vector<UdpSocket*>&,
                                      std::unique_ptr<Server>, MetricsEndpoint*>);
static_assert(!std::is_constructible_v<MainLoop, const Settings&, const std::vector<UdpSocket*>&, Server&,
                                       MetricsEndpoint*>);
static_assert(!std::is_constructible_v<MainLoop, const Settings&, UdpSocket&, Server&, MetricsEndpoint*>);

TEST(SharedCore, TheCoreNeverSeesTimeGoBack) {
    auto owned = std::make_unique<Server>(Settings{}, 42);
    const Server* server = owned.get();
    SharedCore core(std::move(owned));
    std::vector<uint64_t> seen;
    for (uint64_t reading : {1000u, 1400u, 1200u, 1400u, 1401u, 900u}) {
        core.with(reading, [&](Server& s, uint64_t now_ms) {
            EXPECT_EQ(&s, server);
            seen.push_back(now_ms);
        });
    }
    EXPECT_EQ(seen, (std::vector<uint64_t>{1000, 1400, 1400, 1400, 1401, 1401}));
    EXPECT_EQ(core.with(0, [](Server&, uint64_t now_ms) { return now_ms; }), 1401u);
}

}  // namespace
}  // namespace quorvane
