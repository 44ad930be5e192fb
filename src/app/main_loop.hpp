#pragma once
// The server's main loop: waits on the socket, releases held-back datagrams,
// hands a bounded batch of received datagrams to the core, sends its answers
// and drives the housekeeping, statistics and summary timers. With several
// sockets on the game port, each further socket gets an I/O thread of its own
// (IoWorker) while the timers stay on the main loop's thread; every thread
// reaches the core through one SharedCore.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/clock.hpp"
#include "app/delay_queue.hpp"
#include "app/io_worker.hpp"
#include "app/shared_core.hpp"
#include "app/stats_saver.hpp"
#include "config/settings.hpp"
#include "core/server.hpp"
#include "net/endpoint.hpp"
#include "net/udp_socket.hpp"

namespace quorvane {

class MetricsEndpoint;

inline constexpr uint64_t TICK_INTERVAL_MS = 1000;
inline constexpr uint64_t SAVE_INTERVAL_MS = 60000;
inline constexpr uint64_t SUMMARY_INTERVAL_MS = 600000;
// Housekeeping (a tick's removals, a rescheduling) runs between receive
// batches in slices that hold the core at most this long, a few thousand
// rooms each, so that no answer waits for a mass expiry.
inline constexpr uint64_t HOUSEKEEPING_SLICE_NS = 2000000;
// Steps between two readings of the clock within a slice: with a million
// rooms a removal costs 10-15 us (a cache miss at each of its records), so a
// slice overruns its time by at most about half a millisecond.
inline constexpr size_t HOUSEKEEPING_STEPS = 32;

// The ten-minute summary text for `snapshot`, `elapsed_ms` (> 0) after the
// last one, whose snapshot was `last` (its counts are subtracted).
std::string summary_line(const CounterSnapshot& snapshot, uint64_t elapsed_ms, const CounterSnapshot& last);

class MainLoop {
public:
    // `metrics` may be null (no metrics endpoint). The references must outlive
    // the loop; the Server becomes the loop's, reached only through with_core().
    // `clock` is what run() reads for each pass.
    MainLoop(const Settings& settings, UdpSocket& socket, std::unique_ptr<Server> server, MetricsEndpoint* metrics,
             CoreClock clock = {});
    // One I/O thread per socket (at least one): the first socket is served by
    // the thread that calls run(), each further one by a thread of its own.
    MainLoop(const Settings& settings, const std::vector<UdpSocket*>& sockets, std::unique_ptr<Server> server,
             MetricsEndpoint* metrics, CoreClock clock = {});

    // Sets the timer marks to `now_ms` and publishes the first metrics text.
    void start(uint64_t now_ms);
    // Passes until `stop` is seen at the start of one; the further I/O threads
    // run meanwhile and have ended when it returns. When `reload` is set (it
    // is cleared then), `on_reload` runs between two passes with the Server,
    // holding the core's lock, so that it may change the core while the other
    // threads wait.
    void run(const std::atomic<bool>& stop);
    void run(const std::atomic<bool>& stop, std::atomic<bool>& reload,
             const std::function<void(Server&)>& on_reload);
    // How long the next pass waits on the first socket, in ms.
    // Without a wait while housekeeping is pending.
    int32_t wait_ms() const { return housekeeping_ ? 0 : workers_.front()->wait_ms(); }
    // One pass of the first socket after the wait, at the clock reading `now_ms`, then the timers.
    void pass(uint64_t now_ms);
    // The stop sequence up to the core's destruction: waits for a save in
    // progress, makes the last save and waits for it, "stopping", held datagrams dropped.
    void finish();
    // Waits for a statistics save in progress and takes its result.
    void settle_save();
    // Runs `work(server, now)` under the core's lock (the state's save at stop, tests).
    template <class Work>
    decltype(auto) with_core(uint64_t now_ms, Work&& work) {
        return core_.with(now_ms, std::forward<Work>(work));
    }

    // The first socket's held-back datagrams.
    const DelayQueue& held() const { return workers_.front()->held(); }
    // The kernel's receive-queue drops, summed over the sockets.
    uint64_t receive_dropped() const;
    // Replaces the monotonic clock that run() reads (for tests that speed time up).
    void set_clock(std::function<uint64_t()> clock) { clock_ = std::move(clock); }

private:
    void write_summary(uint64_t now_ms);
    // One slice of housekeeping.
    void housekeep();
    void publish_metrics(uint64_t now_ms);

    SharedCore core_;
    MetricsEndpoint* metrics_;
    std::vector<std::unique_ptr<IoWorker>> workers_;
    std::function<uint64_t()> clock_;
    StatsSaver saver_;  // used on the main loop's thread only, its calls under the core's lock
    uint64_t last_tick_ms_ = 0;
    uint64_t last_save_ms_ = 0;
    uint64_t last_summary_ms_ = 0;
    CounterSnapshot last_summary_;  // the counts as they stood at the last summary line
    bool housekeeping_ = false;     // the core has housekeeping pending
};

}  // namespace quorvane
