/*
 * Holds the queues' admission rules and running totals. What a push adds to control_, queued_ or
 * bytes_, the matching pop_front subtracts, so an entry's size must not change while it waits, and
 * pop_front needs a non-empty queue.
 */
#include "client/queues.hpp"

namespace quorvane::client {

void EventQueue::push(Event e) {
    // The last place is kept for the OVERFLOW event, which counts on while
    // it is the newest entry.
    if (q_.size() + 1 < capacity_) {
        q_.push_back(std::move(e));
        return;
    }
    ++dropped_;
    // With capacity 4, three events fit and the fourth place takes the marker; later drops only
    // raise its count until two entries are popped.
    if (!q_.empty() && q_.back().type == EventType::overflow) {
        ++q_.back().count;
        return;
    }
    Event marker;
    marker.type = EventType::overflow;
    marker.count = 1;
    q_.push_back(std::move(marker));
}

void OutgoingQueue::push(Outgoing d) {
    if (control_ >= CONTROL_LIMIT) {
        ++dropped_;
        return;
    }
    // Makes pop_front release a control place rather than a peer's bytes.
    d.peer = NO_PEER;
    ++control_;
    q_.push_back(std::move(d));
}

void OutgoingQueue::push_game(Outgoing d) {
    queued_[d.peer] += d.bytes.size();
    q_.push_back(std::move(d));
}

void OutgoingQueue::pop_front() {
    const Outgoing& d = q_.front();
    if (d.peer == NO_PEER) --control_;
    else queued_[d.peer] -= d.bytes.size();
    q_.pop_front();
}

void OutgoingQueue::clear() {
    q_.clear();
    queued_.fill(0);
    control_ = 0;
}

bool MessageQueue::push(GameDatagram m) {
    const size_t cost = m.payload.size() + ENTRY_COST;
    if (bytes_ + cost > capacity_) {
        ++dropped_;
        return false;
    }
    bytes_ += cost;
    q_.push_back(std::move(m));
    return true;
}

void MessageQueue::pop_front() {
    bytes_ -= q_.front().payload.size() + ENTRY_COST;
    q_.pop_front();
}

void MessageQueue::clear() {
    // The drop count survives a clear.
    q_.clear();
    bytes_ = 0;
}

}  // namespace quorvane::client
