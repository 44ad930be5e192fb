/*
 * Runs the serving loop on the calling thread, with one more thread for each socket after the
 * first. Each turn waits, takes a pending reload and makes a pass: the first socket's datagrams,
 * then housekeeping, the tick, the save and the summary, the timers being compared with the marks
 * of their last run. start() must come first to set those marks, and finish() after run() has
 * returned, since it clears the workers' held datagrams without a lock. `housekeeping_` carries
 * unfinished work from one pass to the next.
 */
#include "app/main_loop.hpp"

#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include "app/clock.hpp"
#include "app/log.hpp"
#include "app/memory_return.hpp"
#include "app/metrics.hpp"

namespace quorvane {

// Rooms and players are printed as they stand, the other counts as differences from `last`. For
// example, 6144000 more relay bytes in 600000 ms are 6000 KB in 600 s, printed as 10.0 KB/s.
std::string summary_line(const CounterSnapshot& snapshot, uint64_t elapsed_ms, const CounterSnapshot& last) {
    const double relay_kb = static_cast<double>(snapshot.relay_bytes - last.relay_bytes) / 1024.0;
    const double seconds = static_cast<double>(elapsed_ms) / 1000.0;
    char text[256];
    std::snprintf(text, sizeof text,
                  "rooms %d (public %d), players %d, relay %.1f KB/s, dropped %llu, rate-limited %llu",
                  static_cast<int>(snapshot.rooms), static_cast<int>(snapshot.public_rooms),
                  static_cast<int>(snapshot.players), relay_kb / seconds,
                  static_cast<unsigned long long>(snapshot.relay_dropped - last.relay_dropped),
                  static_cast<unsigned long long>(snapshot.rate_limited - last.rate_limited));
    return text;
}

MainLoop::MainLoop(const Settings& settings, UdpSocket& socket, std::unique_ptr<Server> server,
                   MetricsEndpoint* metrics, CoreClock clock)
    : MainLoop(settings, std::vector<UdpSocket*>{&socket}, std::move(server), metrics, clock) {}

// The workers keep a reference to `core_`, which is declared before `workers_` and so is destroyed
// after them.
MainLoop::MainLoop(const Settings& settings, const std::vector<UdpSocket*>& sockets, std::unique_ptr<Server> server,
                   MetricsEndpoint* metrics, CoreClock clock)
    : core_(std::move(server)), metrics_(metrics), clock_([clock] { return clock.now_ms(); }),
      saver_(settings.stats_file) {
    for (UdpSocket* socket : sockets) workers_.push_back(std::make_unique<IoWorker>(settings, *socket, core_));
}

// `now_ms` must come from the clock that the passes use: the timers subtract unsigned values, and
// a mark later than a pass's time would wrap round and make them due at once.
void MainLoop::start(uint64_t now_ms) {
    last_tick_ms_ = now_ms;
    last_save_ms_ = now_ms;
    last_summary_ms_ = now_ms;
    publish_metrics(now_ms);
}

void MainLoop::run(const std::atomic<bool>& stop) {
    std::atomic<bool> never{false};
    run(stop, never, {});
}

void MainLoop::run(const std::atomic<bool>& stop, std::atomic<bool>& reload,
                   const std::function<void(Server&)>& on_reload) {
    const MemoryReturner memory_returner;  // gives freed pages back, while the loop runs
    std::vector<std::thread> threads;
    for (size_t i = 1; i < workers_.size(); ++i) {
        // `i` is captured by value because the loop goes on changing it; `stop` can be a reference
        // because the threads are joined before this method returns.
        threads.emplace_back([this, i, &stop] { workers_[i]->run(stop, clock_); });
    }
    while (!stop.load()) {
        workers_.front()->socket().wait_readable(wait_ms());  // a hint only: the pass reads regardless
        // Reading and clearing in one step keeps a request that arrives while `on_reload` runs: it
        // is seen on the next turn.
        if (reload.exchange(false) && on_reload) {
            core_.with(0, [&](Server& server, uint64_t) { on_reload(server); });
        }
        pass(clock_());
    }
    for (std::thread& thread : threads) thread.join();
}

void MainLoop::pass(uint64_t now_ms) {
    workers_.front()->pass(now_ms);

    if (housekeeping_) housekeep();
    // A tick begins once the last one's housekeeping is done; a change of
    // limits reschedules first, and the tick begins when that is done.
    if (!housekeeping_ && now_ms - last_tick_ms_ >= TICK_INTERVAL_MS) {
        const bool began = core_.with(now_ms, [this](Server& server, uint64_t core_now_ms) {
            const bool b = server.begin_tick(core_now_ms);
            // Read under the same lock as begin_tick, so that no other thread's datagrams come
            // between the two.
            housekeeping_ = server.housekeeping_pending();
            return b;
        });
        if (housekeeping_) housekeep();
        // When the tick did not begin, the mark stays where it was and the next pass without
        // pending housekeeping tries again.
        if (began) {
            // Counted from this pass, not from the due time, so late ticks are not caught up:
            // after a tick at 6150 the next is due at 7150.
            last_tick_ms_ = now_ms;
            publish_metrics(now_ms);
        }
    }
    const bool save_due = now_ms - last_save_ms_ >= SAVE_INTERVAL_MS;
    // The lock only when there is something to do: a save's result to take or a save to start.
    if (save_due || saver_.finished()) {
        core_.with(now_ms, [&](Server& server, uint64_t) {
            saver_.collect(server);  // a finished save's result, without waiting
            // A save still running keeps its place; the statistics stay dirty for the next minute.
            if (save_due) saver_.start(server);
        });
    }
    if (save_due) {
        last_save_ms_ = now_ms;
    }
    if (now_ms - last_summary_ms_ >= SUMMARY_INTERVAL_MS) {
        // Must run before the mark moves, since it takes the elapsed time from `last_summary_ms_`.
        write_summary(now_ms);
        last_summary_ms_ = now_ms;
    }
}

void MainLoop::housekeep() {
    // Taken before the lock is asked for, so waiting for the lock uses up the slice too. If no
    // time is left, `more` is still true and the next pass carries on.
    const auto start = std::chrono::steady_clock::now();
    housekeeping_ = core_.with(0, [&](Server& server, uint64_t) {
        bool more = true;
        while (more && std::chrono::steady_clock::now() - start < std::chrono::nanoseconds(HOUSEKEEPING_SLICE_NS)) {
            more = server.housekeeping(HOUSEKEEPING_STEPS);
        }
        return more;
    });
}

void MainLoop::finish() {
    core_.with(0, [this](Server& server, uint64_t) {
        // A save already running would keep its place and the last one would not start, so it is
        // waited for first.
        saver_.wait(server);
        saver_.start(server);
        saver_.wait(server);
    });
    log_line("stopping");
    for (const auto& worker : workers_) worker->drop_held();
}

void MainLoop::settle_save() {
    core_.with(0, [this](Server& server, uint64_t) { saver_.wait(server); });
}

uint64_t MainLoop::receive_dropped() const {
    uint64_t dropped = 0;
    for (const auto& worker : workers_) dropped += worker->socket().receive_dropped();
    return dropped;
}

void MainLoop::write_summary(uint64_t now_ms) {
    // Only the snapshot is taken under the lock; the text is made and logged after its release.
    const CounterSnapshot snapshot = core_.with(
        now_ms, [](Server& server, uint64_t core_now_ms) { return server.counters_snapshot(core_now_ms); });
    log_line(summary_line(snapshot, now_ms - last_summary_ms_, last_summary_));
    last_summary_ = snapshot;
}

void MainLoop::publish_metrics(uint64_t now_ms) {
    if (metrics_ != nullptr) {
        const uint64_t dropped = receive_dropped();
        const uint64_t log_dropped = log_lines_dropped();
        // The text is built under the core's lock but published after it is released; the two drop
        // counts are read beforehand, as they do not need the core.
        metrics_->publish(core_.with(now_ms, [dropped, log_dropped](Server& server, uint64_t core_now_ms) {
            return metrics_text(server, core_now_ms, dropped, log_dropped);
        }));
    }
}

}  // namespace quorvane
