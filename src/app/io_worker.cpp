#include "app/io_worker.hpp"

#include <utility>

namespace quorvane {

IoWorker::IoWorker(const Settings& settings, UdpSocket& socket, SharedCore& core)
    : latency_ms_(settings.simulate_latency_ms > 0 ? static_cast<uint64_t>(settings.simulate_latency_ms) : 0),
      socket_(socket), core_(core) {}

void IoWorker::run(const std::atomic<bool>& stop, const std::function<uint64_t()>& clock) {
    while (!stop.load()) {
        socket_.wait_readable(wait_ms());  // a hint only: the pass reads regardless
        pass(clock());
    }
}

void IoWorker::pass(uint64_t now_ms) {
    if (held_.release_due(now_ms, socket_) > 0) {
        socket_.flush();
    }
    size_t received = 0;
    // The first receive() of a kernel batch makes the system call, outside the lock.
    while (received < RECEIVE_PER_PASS && socket_.receive(from_, bytes_)) {
        core_.with(now_ms, [&](Server& server, uint64_t core_now_ms) {
            do {
                ++received;
                // The core appends this datagram's answers behind the batch's earlier ones.
                server.handle_datagram(from_, bytes_, core_now_ms, outgoing_);
            } while (received < RECEIVE_PER_PASS && socket_.receive_buffered(from_, bytes_));
        });
        send_or_hold(now_ms);
    }
    if (received > 0) {
        socket_.flush();  // the answers of this pass leave within it
    }
}

void IoWorker::send_or_hold(uint64_t now_ms) {
    for (OutgoingDatagram& answer : outgoing_) {
        if (latency_ms_ == 0) {
            socket_.send(answer.to, std::move(answer.bytes));
        } else {
            held_.push(now_ms + latency_ms_, std::move(answer));
        }
    }
    outgoing_.clear();
}

}  // namespace quorvane
