#pragma once
// The Prometheus endpoint: an HTTP thread that serves GET /metrics from an
// immutable text snapshot which the main loop publishes once a second. The
// core stays single-threaded; a slow scraper never reaches the game traffic.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quorvane {

class Server;

// The exposition text (Prometheus text format 0.0.4) for the server's current
// state; `now_ms` is the main loop's monotonic time. Label bytes that are not
// well-formed UTF-8 are written as \xHH so that the scrape stays valid.
// `receive_dropped`: the kernel's receive-queue drops on the game port's sockets;
// `log_dropped`: log lines dropped because standard error was not being read.
std::string metrics_text(const Server& server, uint64_t now_ms, uint64_t receive_dropped = 0,
                         uint64_t log_dropped = 0);

// What any HTTP client can cost the process. One thread serves every
// connection from one event loop, so no client can hold up another.
// Memory per connection (request line, headers and the response's headers;
// the body of a request is never read), which bounds the request headers to a
// few KiB in all.
inline constexpr size_t METRICS_CONNECTION_MEMORY_BYTES = 8 * 1024;
// Connections open at once, in total and from one client address. Further
// connections from an address at its cap are closed at once; past the total
// cap they wait in the listen backlog.
inline constexpr unsigned METRICS_MAX_CONNECTIONS = 64;
inline constexpr unsigned METRICS_MAX_CONNECTIONS_PER_ADDRESS = 8;
// A connection is cut this long after it was accepted, whatever it is doing:
// every request on it has to be done by then.
inline constexpr uint64_t METRICS_CONNECTION_DEADLINE_MS = 5000;

class MetricsEndpoint {
public:
    MetricsEndpoint();
    ~MetricsEndpoint();  // stops the thread
    MetricsEndpoint(const MetricsEndpoint&) = delete;
    MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

    // Binds HOST:PORT (IPv4; port 0 takes a free port) and serves GET /metrics
    // on a thread of its own; false with a message when it cannot.
    bool start(const std::string& listen, std::string& error);
    // Replaces the text that scrapes receive.
    void publish(std::string text);
    // Closes every connection and the listening socket; returns within a few
    // milliseconds whatever the clients do.
    void stop();
    uint16_t port() const;  // bound port (useful with port 0), 0 when not running

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane
