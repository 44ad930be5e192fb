/*
 * Delays, drops, duplicates and reorders datagrams by seeded random draws, keeping the survivors
 * in a heap ordered by due time. push() settles loss and duplication, schedule() works out when
 * each one arrives, and pop() hands out one that is due. Nothing reads a clock: time enters only
 * as now_ms.
 */
#include "client/link_simulator.hpp"

#include <algorithm>

namespace quorvane::client {

// Seed 0 is replaced by 1, so both give the same run.
NetworkSimulator::NetworkSimulator(const SimulatorSettings& settings)
    : settings_(settings), state_(settings.seed ? settings.seed : 1) {}

uint64_t NetworkSimulator::next_random() {
    // splitmix64: small, fast and the same everywhere.
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// A rate of 0 returns before drawing, so a disabled effect leaves the random sequence where it
// was.
bool NetworkSimulator::chance(uint32_t permille) { return permille > 0 && next_random() % 1000 < permille; }

void NetworkSimulator::push(SimDatagram datagram, uint64_t now_ms) {
    if (chance(settings_.loss_permille)) {
        ++dropped;
        return;
    }
    if (chance(settings_.duplicate_permille)) {
        ++duplicated;
        // The copy goes first because the call below moves the bytes away.
        schedule(datagram, now_ms, true);
    }
    schedule(std::move(datagram), now_ms, false);
}

void NetworkSimulator::schedule(SimDatagram datagram, uint64_t now_ms, bool copy) {
    if (queued_bytes_ + datagram.bytes.size() > QUEUE_BYTES) {
        ++dropped;
        return;
    }
    double depart = static_cast<double>(now_ms);
    if (settings_.bandwidth_kbps > 0) {
        // The link sends one datagram after the other at its rate.
        const double ms = static_cast<double>(datagram.bytes.size() + 28) * 1000.0 / (settings_.bandwidth_kbps * 1024.0);
        // With 996 bytes at 100 KB/s, (996 + 28) * 1000 / 102400 is 10 ms, so two pushed at 0
        // depart at 10 and 20.
        link_free_ms_ = std::max(link_free_ms_, depart) + ms;
        depart = link_free_ms_;
    }
    int64_t delay = settings_.latency_ms;
    if (settings_.jitter_ms > 0) {
        // Jitter 5 gives a span of 11, so draws of 0 to 10 become -5 to +5.
        const uint64_t span = 2ull * settings_.jitter_ms + 1;
        delay += static_cast<int64_t>(next_random() % span) - settings_.jitter_ms;
    }
    uint64_t due = static_cast<uint64_t>(std::max<double>(depart + static_cast<double>(std::max<int64_t>(delay, 0)), 0));
    if (!copy && chance(settings_.reorder_permille)) {
        // Held back past whatever comes in the next moments.
        due += 1 + next_random() % (settings_.latency_ms / 2 + settings_.jitter_ms + 20);
    } else if (!copy) {
        // Jitter alone does not reorder: a datagram never overtakes the one before it.
        due = std::max(due, last_due_);
        // Held-back datagrams and copies skip this, so they don't delay the ones after them.
        last_due_ = due;
    }
    queued_bytes_ += datagram.bytes.size();
    // The running order breaks ties, so equal due times come out as scheduled.
    queue_.push_back(Entry{due, order_++, std::move(datagram)});
    std::push_heap(queue_.begin(), queue_.end(), std::greater<Entry>());
}

bool NetworkSimulator::pop(uint64_t now_ms, SimDatagram& out) {
    if (queue_.empty() || queue_.front().due_ms > now_ms) return false;
    std::pop_heap(queue_.begin(), queue_.end(), std::greater<Entry>());
    out = std::move(queue_.back().datagram);
    queue_.pop_back();
    queued_bytes_ -= out.bytes.size();
    return true;
}

uint64_t NetworkSimulator::next_due() const { return queue_.empty() ? UINT64_MAX : queue_.front().due_ms; }

}  // namespace quorvane::client
