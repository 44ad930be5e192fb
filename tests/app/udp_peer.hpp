#pragma once
// A UDP socket on 127.0.0.1 that plays a game client (or a fake server) in
// end-to-end tests, with bounded waits for datagrams.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/endpoint.hpp"
#include "net/udp_socket.hpp"
#include "protocol/framing.hpp"
#include "server_process.hpp"

namespace quorvane::testing {

struct Received {
    Endpoint from;
    std::vector<uint8_t> bytes;
};

class UdpPeer {
public:
    // Binds 127.0.0.1 on `port` (0: any free port).
    explicit UdpPeer(uint16_t port = 0) {
        std::string error;
        ok_ = socket_.open_socket(port, error, LOOPBACK);
        error_ = error;
    }

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    uint16_t port() const { return socket_.local_port(); }
    Endpoint endpoint() const { return Endpoint{LOOPBACK, port()}; }

    void send(const Endpoint& to, std::span<const uint8_t> bytes) {
        socket_.send(to, bytes);
        socket_.flush();
    }

    // The next datagram within `timeout_ms`, of any type.
    std::optional<Received> receive(int timeout_ms = 2000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        Received r;
        for (;;) {
            if (socket_.receive(r.from, r.bytes)) return r;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) return std::nullopt;
            socket_.wait_readable(static_cast<int32_t>(left < 50 ? left : 50));
        }
    }

    // The next datagram of `type` within `timeout_ms`; others are skipped.
    std::optional<Received> receive_type(MessageType type, int timeout_ms = 2000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) return std::nullopt;
            auto r = receive(static_cast<int>(left));
            if (!r) return std::nullopt;
            const auto t = peek_message_type(r->bytes);
            if (t && *t == type) return r;
        }
    }

private:
    UdpSocket socket_;
    bool ok_ = false;
    std::string error_;
};

}  // namespace quorvane::testing
