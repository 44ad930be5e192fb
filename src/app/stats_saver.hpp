#pragma once
// The statistics file's saves, off the main loop: the statistics are copied
// on the loop thread (a few hundred names at most, cheap), and serialized,
// written, synced and renamed into place on a thread of their own. At most one save runs at a
// time; its result is taken back on the loop thread.

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "stats/game_stats.hpp"

namespace quorvane {

class Server;

class StatsSaver {
public:
    // Writes `stats` to `path`; true on success. A success with something to
    // report (a directory that could not be synced) puts a line into `message`;
    // a failure puts its reason there.
    using Writer = std::function<bool(const std::string& path, const GameStats& stats, std::string& message)>;

    // `path` empty: no saves. `writer` empty: the statistics file's own save.
    explicit StatsSaver(std::string path, Writer writer = {});
    StatsSaver(const StatsSaver&) = delete;
    StatsSaver& operator=(const StatsSaver&) = delete;
    ~StatsSaver();  // waits for a save in progress (its result is then not logged)

    // When the server's statistics changed since the last save and no save is
    // in progress: copies them, clears stats_dirty and starts writing.
    // True when a save was started.
    bool start(Server& server);
    // Takes the result of a finished save without waiting: a failure is
    // logged ("cannot write <path>: <reason>") and leaves the statistics dirty, so that
    // the next save writes them; a warning of the save is logged.
    void collect(Server& server);
    // Waits for a save in progress, then collects it.
    void wait(Server& server);
    bool busy() const { return running_; }
    // True when a save has finished and collect() would take its result; needs
    // no lock, so that the loop takes the core's lock only then.
    bool finished() const { return running_ && finished_.load(std::memory_order_acquire); }

private:
    void join();

    std::string path_;
    Writer writer_;
    std::thread thread_;
    bool running_ = false;              // a thread was started and not yet joined
    std::atomic<bool> finished_{false}; // set by the thread once `succeeded_` holds its result
    bool succeeded_ = false;
    std::string warning_;
};

}  // namespace quorvane
