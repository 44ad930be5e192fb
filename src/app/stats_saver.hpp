#pragma once
// The statistics file's saves, off the main loop: the statistics are
// serialized on the loop thread (a copy, cheap), and written, synced and
// renamed into place on a thread of their own. At most one save runs at a
// time; its result is taken back on the loop thread.

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace quorvane {

class Server;

class StatsSaver {
public:
    // Durably replaces `path` by `bytes`; true on success.
    using Writer = std::function<bool(const std::string& path, std::string_view bytes)>;

    // `path` empty: no saves. `writer` empty: the statistics file's own replace.
    explicit StatsSaver(std::string path, Writer writer = {});
    StatsSaver(const StatsSaver&) = delete;
    StatsSaver& operator=(const StatsSaver&) = delete;
    ~StatsSaver();  // waits for a save in progress (its result is then not logged)

    // When the server's statistics changed since the last save and no save is
    // in progress: serializes them, clears stats_dirty and starts writing.
    // True when a save was started.
    bool start(Server& server);
    // Takes the result of a finished save without waiting: a failure is
    // logged ("cannot write <path>") and leaves the statistics dirty, so that
    // the next save writes them.
    void collect(Server& server);
    // Waits for a save in progress, then collects it.
    void wait(Server& server);
    bool busy() const { return running_; }

private:
    void join();

    std::string path_;
    Writer writer_;
    std::thread thread_;
    bool running_ = false;              // a thread was started and not yet joined
    std::atomic<bool> finished_{false}; // set by the thread once `succeeded_` holds its result
    bool succeeded_ = false;
};

}  // namespace quorvane
