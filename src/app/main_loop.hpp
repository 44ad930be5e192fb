#pragma once
// The server's main loop: waits on the socket, releases held-back datagrams,
// hands a bounded batch of received datagrams to the core, sends its answers
// and drives the housekeeping, statistics and summary timers.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/clock.hpp"
#include "app/delay_queue.hpp"
#include "app/stats_saver.hpp"
#include "config/settings.hpp"
#include "core/server.hpp"
#include "net/endpoint.hpp"
#include "net/udp_socket.hpp"

namespace quorvane {

class MetricsEndpoint;

inline constexpr size_t RECEIVE_BATCH = 4096;          // datagrams read per pass at most
inline constexpr uint64_t TICK_INTERVAL_MS = 1000;
inline constexpr uint64_t SAVE_INTERVAL_MS = 60000;
inline constexpr uint64_t SUMMARY_INTERVAL_MS = 600000;
inline constexpr int32_t WAIT_HELD_MS = 2;     // socket wait while datagrams are held back
inline constexpr int32_t WAIT_IDLE_MS = 200;   // socket wait otherwise; bounds the reaction to a stop

// Counts as they stood at the last summary line.
struct SummaryBaselines {
    uint64_t relay_bytes = 0;
    uint64_t relay_dropped = 0;
    uint64_t rate_limited = 0;
};

// The ten-minute summary text for `snapshot`, `elapsed_ms` (> 0) after the last one.
std::string summary_line(const CounterSnapshot& snapshot, uint64_t elapsed_ms,
                         const SummaryBaselines& baselines);

class MainLoop {
public:
    // `metrics` may be null (no metrics endpoint). All references must outlive the loop.
    // `clock` is what run() reads for each pass.
    MainLoop(const Settings& settings, UdpSocket& socket, Server& server, MetricsEndpoint* metrics,
             CoreClock clock = {});

    // Sets the timer marks to `now_ms` and publishes the first metrics text.
    void start(uint64_t now_ms);
    // Passes until `stop` is seen at the start of one. When `reload` is set
    // (it is cleared then), `on_reload` runs between two passes.
    void run(const std::atomic<bool>& stop);
    void run(const std::atomic<bool>& stop, std::atomic<bool>& reload, const std::function<void()>& on_reload);
    // How long the next pass waits on the socket, in ms.
    int32_t wait_ms() const { return held_.empty() ? WAIT_IDLE_MS : WAIT_HELD_MS; }
    // One pass after the wait, at the clock reading `now_ms`.
    void pass(uint64_t now_ms);
    // The stop sequence up to the core's destruction: waits for a save in
    // progress, makes the last save and waits for it, "stopping", held datagrams dropped.
    void finish();
    // Waits for a statistics save in progress and takes its result.
    void settle_save() { saver_.wait(server_); }

    const DelayQueue& held() const { return held_; }

private:
    void write_summary(uint64_t now_ms);
    void publish_metrics(uint64_t now_ms);

    const Settings& settings_;
    UdpSocket& socket_;
    Server& server_;
    MetricsEndpoint* metrics_;
    CoreClock clock_;
    DelayQueue held_;
    StatsSaver saver_;
    // Receive scratch, reused from datagram to datagram.
    Endpoint from_;
    std::vector<uint8_t> bytes_;
    std::vector<OutgoingDatagram> answers_;
    uint64_t last_tick_ms_ = 0;
    uint64_t last_save_ms_ = 0;
    uint64_t last_summary_ms_ = 0;
    SummaryBaselines baselines_;
};

}  // namespace quorvane
