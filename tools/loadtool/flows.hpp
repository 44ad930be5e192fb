#pragma once
// The load tool's flows: P pairs of sockets (a host and a joiner each) that
// relay datagrams to each other through the server or the bare forwarder,
// both ways at once, for a bounded time, and what was measured.

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quorvane::loadtool {

enum class Target { server, forwarder };

struct FlowOptions {
    Target target = Target::server;
    sockaddr_in address{};
    uint32_t pairs = 50;
    uint32_t payload_bytes = 100;   // S: relayed payload per datagram, at least PAYLOAD_MIN
    double seconds = 5.0;           // T: sending time
    double rate = 0.0;              // R: datagrams/s over all flows; 0 sends as fast as possible
    unsigned send_threads = 4;
    unsigned recv_threads = 4;
    unsigned batch = 32;            // datagrams per sendmmsg/recvmmsg
    bool busy_poll = true;          // receivers spin instead of sleeping in epoll_wait
    double max_loss = 1.0;          // the run fails when a larger fraction is lost
    int target_pid = 0;             // when set, the target's CPU use is read from /proc
    std::vector<int> target_cores;  // when set, these cores' use is read from /proc/stat
    unsigned target_threads = 1;    // I/O threads of the server, or threads of the forwarder
    // Called as the sending window opens and once it has closed (before the drain).
    std::function<void()> window_opened;
    std::function<void()> window_closed;
};

// The CPUs this process may run on (its affinity mask).
unsigned usable_cpus();
// The warning when the load tool has too few CPUs for the target (about two
// per target thread) or for its own threads; empty when it has enough.
std::string load_capacity_note(const FlowOptions& options);

// Send time (ns), sequence number and flow id lead every payload.
inline constexpr uint32_t PAYLOAD_MIN = 20;

// Latency samples in microseconds: 1 us steps below 10 ms, 100 us steps to 1 s.
class LatencyHistogram {
public:
    LatencyHistogram();
    void add(uint64_t ns);
    void merge(const LatencyHistogram& other);
    // The q-quantile (0..1) in microseconds; -1 when there are no samples.
    double quantile_us(double q) const;
    uint64_t count() const { return count_; }
    double max_us() const { return static_cast<double>(max_ns_) / 1000.0; }

private:
    std::vector<uint64_t> buckets_;
    uint64_t count_ = 0;
    uint64_t max_ns_ = 0;
};

struct FlowResult {
    bool ok = false;
    std::string error;
    double setup_ms = 0;
    double send_seconds = 0;          // measured length of the sending window
    uint64_t sent[2] = {0, 0};        // [0] host to joiner, [1] joiner to host
    uint64_t delivered[2] = {0, 0};
    uint64_t delivered_in_window = 0; // received before sending stopped
    uint64_t send_errors = 0;
    uint64_t misrouted = 0;           // wrong flow id or from_slot
    uint64_t wrong_size = 0;          // payload length changed on the way
    uint64_t tool_drops = 0;          // overflow of the tool's own receive queues (SO_RXQ_OVFL)
    uint64_t kernel_rcvbuf_errors = 0;
    uint64_t kernel_sndbuf_errors = 0;
    bool kernel_counters = false;
    bool target_cpu = false;
    double target_user_share = 0;     // of one core, over the sending window
    double target_system_share = 0;
    bool core_times = false;          // the target cores over the sending window, shares of 1 (mean per core)
    double core_user = 0, core_system = 0, core_softirq = 0, core_idle = 0, core_steal = 0;
    bool server_counters = false;     // deltas from the server's status report
    uint64_t server_relay_packets = 0;
    uint64_t server_relay_dropped = 0;
    uint64_t server_rate_limited = 0;
    LatencyHistogram latency;

    uint64_t total_sent() const { return sent[0] + sent[1]; }
    uint64_t total_delivered() const { return delivered[0] + delivered[1]; }
    double delivered_per_s() const;
    // Delivered datagrams per second of the target's own CPU time: what it
    // forwards for the time it got, whatever else ran on its cores (0 when
    // the target's CPU time was not read).
    double per_cpu_second() const;
};

// Sets the flows up (join handshake or forwarder registration), runs them,
// tears them down and returns the measurements. Runs for about T plus the
// set-up and a drain of at most one second.
FlowResult run_flows(const FlowOptions& options);

// The report of one run, several lines, for standard output; `more_lines`
// go before the result line and `more_fields` at its end.
std::string describe(const FlowOptions& options, const FlowResult& result, const std::string& more_lines = {},
                     const std::string& more_fields = {});

// Counters from the server's status report.
struct ServerCounters {
    bool ok = false;
    uint64_t relay_packets = 0;
    uint64_t relay_dropped = 0;
    uint64_t rate_limited = 0;
    uint64_t rooms = 0;
};
// Asks the server at `address` for its status report (three tries).
ServerCounters query_server_counters(const sockaddr_in& address);

// The server options that lift its limits far enough for the load tool.
extern const char* const RAISED_LIMITS;

}  // namespace quorvane::loadtool
