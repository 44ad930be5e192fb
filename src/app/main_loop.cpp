#include "app/main_loop.hpp"

#include <cstdio>
#include <utility>

#include "app/clock.hpp"
#include "app/log.hpp"
#include "app/metrics.hpp"

namespace quorvane {

std::string summary_line(const CounterSnapshot& snapshot, uint64_t elapsed_ms,
                         const SummaryBaselines& baselines) {
    const double relay_kb = static_cast<double>(snapshot.relay_bytes - baselines.relay_bytes) / 1024.0;
    const double seconds = static_cast<double>(elapsed_ms) / 1000.0;
    char text[256];
    std::snprintf(text, sizeof text,
                  "rooms %d (public %d), players %d, relay %.1f KB/s, dropped %llu, rate-limited %llu",
                  static_cast<int>(snapshot.rooms), static_cast<int>(snapshot.public_rooms),
                  static_cast<int>(snapshot.players), relay_kb / seconds,
                  static_cast<unsigned long long>(snapshot.relay_dropped - baselines.relay_dropped),
                  static_cast<unsigned long long>(snapshot.rate_limited - baselines.rate_limited));
    return text;
}

MainLoop::MainLoop(const Settings& settings, UdpSocket& socket, Server& server, MetricsEndpoint* metrics,
                   CoreClock clock)
    : settings_(settings), socket_(socket), server_(server), metrics_(metrics), clock_(clock),
      saver_(settings.stats_file) {}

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
                   const std::function<void()>& on_reload) {
    while (!stop.load()) {
        socket_.wait_readable(wait_ms());  // a hint only: the pass reads regardless
        if (reload.exchange(false) && on_reload) on_reload();
        pass(clock_.now_ms());
    }
}

void MainLoop::pass(uint64_t now_ms) {
    if (held_.release_due(now_ms, socket_) > 0) {
        socket_.flush();
    }

    const uint64_t latency_ms = settings_.simulate_latency_ms > 0
                                    ? static_cast<uint64_t>(settings_.simulate_latency_ms)
                                    : 0;
    size_t received = 0;
    while (received < RECEIVE_BATCH && socket_.receive(from_, bytes_)) {
        ++received;
        answers_.clear();
        server_.handle_datagram(from_, bytes_, now_ms, answers_);
        for (OutgoingDatagram& answer : answers_) {
            if (latency_ms == 0) {
                socket_.send(answer.to, std::move(answer.bytes));
            } else {
                held_.push(now_ms + latency_ms, std::move(answer));
            }
        }
    }
    if (received > 0) {
        socket_.flush();  // the answers of this batch leave within this pass
    }

    if (now_ms - last_tick_ms_ >= TICK_INTERVAL_MS) {
        server_.tick(now_ms);
        last_tick_ms_ = now_ms;
        publish_metrics(now_ms);
    }
    saver_.collect(server_);  // a finished save's result, without waiting
    if (now_ms - last_save_ms_ >= SAVE_INTERVAL_MS) {
        // A save still running keeps its place; the statistics stay dirty for the next minute.
        saver_.start(server_);
        last_save_ms_ = now_ms;
    }
    if (now_ms - last_summary_ms_ >= SUMMARY_INTERVAL_MS) {
        write_summary(now_ms);
        last_summary_ms_ = now_ms;
    }
}

void MainLoop::finish() {
    saver_.wait(server_);
    saver_.start(server_);
    saver_.wait(server_);
    log_line("stopping");
    held_.clear();
}

void MainLoop::write_summary(uint64_t now_ms) {
    const CounterSnapshot snapshot = server_.counters_snapshot(now_ms);
    log_line(summary_line(snapshot, now_ms - last_summary_ms_, baselines_));
    baselines_.relay_bytes = snapshot.relay_bytes;
    baselines_.relay_dropped = snapshot.relay_dropped;
    baselines_.rate_limited = snapshot.rate_limited;
}

void MainLoop::publish_metrics(uint64_t now_ms) {
    if (metrics_ != nullptr) {
        metrics_->publish(metrics_text(server_, now_ms));
    }
}

}  // namespace quorvane
