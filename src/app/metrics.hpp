#pragma once
// The Prometheus endpoint: an HTTP thread that serves GET /metrics from an
// immutable text snapshot which the main loop publishes once a second. The
// core stays single-threaded; a slow scraper never reaches the game traffic.

#include <cstdint>
#include <memory>
#include <string>

namespace quorvane {

class Server;

// The exposition text for the server's current state.
std::string metrics_text(const Server& server, uint64_t now_ms);

class MetricsEndpoint {
public:
    MetricsEndpoint();
    ~MetricsEndpoint();  // stops the thread
    MetricsEndpoint(const MetricsEndpoint&) = delete;
    MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

    // Binds HOST:PORT and starts serving; false with a message when it cannot.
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
