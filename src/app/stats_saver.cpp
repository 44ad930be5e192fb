#include "app/stats_saver.hpp"

#include <utility>

#include "core/server.hpp"
#include "stats/stats_file.hpp"

namespace quorvane {

StatsSaver::StatsSaver(std::string path, Writer writer) : path_(std::move(path)), writer_(std::move(writer)) {
    if (!writer_) writer_ = [](const std::string& p, std::string_view bytes) { return write_file_replacing(p, bytes); };
}

StatsSaver::~StatsSaver() { join(); }

bool StatsSaver::start(Server& server) {
    if (path_.empty() || running_ || !server.stats_dirty) return false;
    // A change from here on sets stats_dirty again and goes into the next save.
    std::string json = stats_to_json(server.stats);
    server.stats_dirty = false;
    finished_.store(false);
    running_ = true;
    thread_ = std::thread([this, json = std::move(json)] {
        succeeded_ = writer_(path_, json);
        finished_.store(true, std::memory_order_release);
    });
    return true;
}

void StatsSaver::collect(Server& server) {
    if (!running_ || !finished_.load(std::memory_order_acquire)) return;
    join();
    if (!succeeded_) {
        server.stats_dirty = true;
        if (server.log_sink) server.log_sink("cannot write " + path_);
    }
}

void StatsSaver::wait(Server& server) {
    if (!running_) return;
    thread_.join();
    collect(server);
}

void StatsSaver::join() {
    if (thread_.joinable()) thread_.join();
    running_ = false;
}

}  // namespace quorvane
