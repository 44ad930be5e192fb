/*
 * Saves the server's statistics on a helper thread, one save at a time. start() gives that thread
 * its own copy, and collect() or wait() takes the result back on the caller's thread. The dirty
 * mark is cleared when a save starts and set again if it fails; succeeded_ and warning_ are plain
 * fields, so they are read only after the join.
 */
#include "app/stats_saver.hpp"

#include <utility>

#include "core/server.hpp"
#include "stats/stats_file.hpp"

namespace quorvane {

StatsSaver::StatsSaver(std::string path, Writer writer) : path_(std::move(path)), writer_(std::move(writer)) {
    if (!writer_) {
        writer_ = [](const std::string& p, const GameStats& stats, std::string& message) {
            bool dirty = true;
            return save_stats(p, stats, dirty, &message, &message);
        };
    }
}

StatsSaver::~StatsSaver() { join(); }

bool StatsSaver::start(Server& server) {
    if (path_.empty() || running_ || !server.stats_dirty()) return false;
    // A change from here on sets stats_dirty again and goes into the next save.
    server.mark_stats_saved();
    finished_.store(false);
    running_ = true;
    warning_.clear();
    thread_ = std::thread([this, stats = server.stats()] {
        succeeded_ = writer_(path_, stats, warning_);
        finished_.store(true, std::memory_order_release);
    });
    return true;
}

void StatsSaver::collect(Server& server) {
    if (!running_ || !finished_.load(std::memory_order_acquire)) return;
    join();
    if (!succeeded_) server.mark_stats_unsaved();
    if (!server.log_sink()) return;
    if (!succeeded_) {
        server.log_sink()("cannot write " + path_ + ": " + (warning_.empty() ? "reason unknown" : warning_));
    } else if (!warning_.empty()) {
        server.log_sink()(warning_);
    }
}

void StatsSaver::wait(Server& server) {
    if (!running_) return;
    // finished_ is set once this join returns, so collect() goes on, and its own join() then only
    // clears running_.
    thread_.join();
    collect(server);
}

void StatsSaver::join() {
    if (thread_.joinable()) thread_.join();
    running_ = false;
}

}  // namespace quorvane
