#pragma once
// The Prometheus endpoint: an HTTP thread that serves GET /metrics from an
// immutable text snapshot which the main loop publishes once a second. The
// core stays single-threaded; a slow scraper never reaches the game traffic.

#include <cstdint>
#include <memory>
#include <string>

namespace quorvane {

class Server;

// The exposition text (Prometheus text format 0.0.4) for the server's current
// state; `now_ms` is the main loop's monotonic time. Label bytes that are not
// well-formed UTF-8 are written as \xHH so that the scrape stays valid.
std::string metrics_text(const Server& server, uint64_t now_ms);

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
    void stop();
    uint16_t port() const;  // bound port (useful with port 0), 0 when not running

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane
