#pragma once
// A bad network inside the library: loss, latency, jitter, duplication,
// reordering and a bandwidth limit applied to the datagrams of one
// direction, with the caller's times and a randomness of its own, so that the
// same seed and the same times give the same run. Off unless set.

#include <cstdint>
#include <functional>
#include <vector>

#include "net/endpoint.hpp"

namespace quorvane::client {

struct SimulatorSettings {
    uint32_t loss_permille = 0;
    uint32_t latency_ms = 0;  // one way
    uint32_t jitter_ms = 0;   // each datagram's latency varies by up to this much either way
    uint32_t duplicate_permille = 0;
    uint32_t reorder_permille = 0;  // held back past the datagrams after it
    uint32_t bandwidth_kbps = 0;    // KB (1024 bytes) per second; 0: unlimited
    uint64_t seed = 1;
};

struct SimDatagram {
    Endpoint peer;  // where it goes, or where it came from
    std::vector<uint8_t> bytes;
    int ttl = 0;
    uint8_t tag = 255;  // the owner's own mark, carried through
};

class NetworkSimulator {
public:
    // At most this much waits in the simulated link; beyond it datagrams are
    // dropped, as a router's queue would.
    static constexpr size_t QUEUE_BYTES = 1u << 20;

    explicit NetworkSimulator(const SimulatorSettings& settings);

    // A datagram enters the link at now_ms.
    void push(SimDatagram datagram, uint64_t now_ms);
    // The next datagram whose time has come; false when none.
    bool pop(uint64_t now_ms, SimDatagram& out);
    // When the next one is due (UINT64_MAX: none waiting).
    uint64_t next_due() const;
    bool empty() const { return queue_.empty(); }

    uint64_t dropped = 0;     // lost on purpose or for the queue bound
    uint64_t duplicated = 0;

private:
    struct Entry {
        uint64_t due_ms;
        uint64_t order;
        SimDatagram datagram;
        bool operator>(const Entry& o) const { return due_ms != o.due_ms ? due_ms > o.due_ms : order > o.order; }
    };
    uint64_t next_random();
    bool chance(uint32_t permille);
    void schedule(SimDatagram datagram, uint64_t now_ms, bool copy);

    SimulatorSettings settings_;
    uint64_t state_;
    uint64_t order_ = 0;
    uint64_t last_due_ = 0;      // in order unless reordered
    double link_free_ms_ = 0;    // when the bandwidth-limited link is free again
    size_t queued_bytes_ = 0;
    std::vector<Entry> queue_;  // a heap, the first due (then the first sent) in front
};

}  // namespace quorvane::client
