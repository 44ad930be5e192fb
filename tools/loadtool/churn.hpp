#pragma once
// Room churn beside a load: sources that host a room and leave it again as
// fast as the server answers (or at a set rate), each from an address of its
// own on this machine, so that every room event of a busy public server
// happens while the relay is measured; and a status probe that asks for the
// status report at a fixed interval and times each answer.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "flows.hpp"

namespace quorvane::loadtool {

// Churn source n binds 127.99.(n % 250).(n / 250 + 1): one /24 each for the
// first 250. The status probe binds 127.98.0.1.
inline constexpr uint32_t MAX_CHURN_SOURCES = 10000;

struct ChurnOptions {
    sockaddr_in address{};
    uint32_t sources = 0;       // 0: no churn
    double rate = 0;            // rooms hosted and left per second in all; 0 = as fast as the answers come
    double status_every_ms = 0; // 0: no status probe
};

struct ChurnResult {
    bool started = false;
    std::string error;           // a socket could not be opened
    double seconds = 0;          // how long the churn and the probe ran
    uint64_t hosted = 0;         // RoomStates of ok answered to a churn HostRoom (each then left)
    uint64_t refused = 0;        // RoomStates with another reply code
    uint64_t retried = 0;        // HostRooms sent again after 200 ms without an answer
    // The status probe: one request at a time, given up after one second.
    uint64_t status_asked = 0;
    uint64_t status_answered = 0;
    LatencyHistogram status_rtt; // round trip of each answered request
    double status_longest_gap_ms = 0;  // between two answers (or the start, or the end)
};

// Runs the churn and the probe on threads of their own from start() until stop().
class Churn {
public:
    explicit Churn(const ChurnOptions& options) : options_(options) {}
    ~Churn();
    Churn(const Churn&) = delete;
    Churn& operator=(const Churn&) = delete;

    // Opens the sockets and starts; false (and the error in result()) when a socket cannot be opened.
    bool start();
    // Stops both, leaves every room still hosted, and returns what was seen.
    const ChurnResult& stop();
    const ChurnResult& result() const { return result_; }

private:
    void churn_thread();
    void probe_thread();

    ChurnOptions options_;
    ChurnResult result_;
    std::atomic<bool> stopping_{false};
    std::thread churn_;
    std::thread probe_;
    uint64_t start_ns_ = 0;
};

// The report's lines for the churn and the probe ("" when neither ran).
std::string describe_churn(const ChurnOptions& options, const ChurnResult& result);
// " churn=... status_p99_ms=..." for the result line ("" when neither ran).
std::string churn_result_fields(const ChurnOptions& options, const ChurnResult& result);

}  // namespace quorvane::loadtool
