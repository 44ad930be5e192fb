#pragma once
// One I/O thread's share of the game port: its socket, its held-back
// datagrams and its receive scratch. A pass sends the held datagrams that are
// due, then reads at most RECEIVE_PER_PASS datagrams, one kernel batch at a time:
// the batch is read outside the lock, handed to the core under one lock, and
// its answers are sent (or held back) after the lock is released, so that the
// kernel's work stays outside the lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "app/delay_queue.hpp"
#include "app/shared_core.hpp"
#include "config/settings.hpp"
#include "net/endpoint.hpp"
#include "net/udp_socket.hpp"

namespace quorvane {

inline constexpr size_t RECEIVE_PER_PASS = 4096;  // datagrams read per pass at most (the socket reads 64 per system call)
inline constexpr int32_t WAIT_HELD_MS = 2;     // socket wait while datagrams are held back
inline constexpr int32_t WAIT_IDLE_MS = 200;   // socket wait otherwise; bounds the reaction to a stop

class IoWorker {
public:
    // The references must outlive the worker; of `settings` it keeps its own
    // copy of what it reads (simulate_latency_ms, which needs a restart), so
    // that a reload never changes what another thread reads.
    IoWorker(const Settings& settings, UdpSocket& socket, SharedCore& core);

    // How long the next pass waits on the socket, in ms.
    int32_t wait_ms() const { return held_.empty() ? WAIT_IDLE_MS : WAIT_HELD_MS; }
    // One pass after the wait, at the clock reading `now_ms`.
    void pass(uint64_t now_ms);
    // Waits and passes until `stop` is seen at the start of one (the threads
    // beside the main loop's own); `clock` gives monotonic milliseconds.
    void run(const std::atomic<bool>& stop, const std::function<uint64_t()>& clock);
    // Drops every held datagram unsent (the stop sequence).
    void drop_held() { held_.clear(); }

    const DelayQueue& held() const { return held_; }
    UdpSocket& socket() { return socket_; }

private:
    void send_or_hold(uint64_t now_ms);

    const uint64_t latency_ms_;  // how long answers are held back; 0: sent at once
    UdpSocket& socket_;
    SharedCore& core_;
    DelayQueue held_;
    // Receive scratch, reused from datagram to datagram.
    Endpoint from_;
    std::vector<uint8_t> bytes_;
    std::vector<OutgoingDatagram> outgoing_;  // of one kernel batch, sent once the lock is released
};

}  // namespace quorvane
