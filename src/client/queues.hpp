#pragma once
// The bounded queues between the state machine and the game, each with its
// rule for what happens when it is full (docs/client.md, "Queues"):
// - events: the newest are dropped and counted; an OVERFLOW event, kept in a
//   place of its own at the back, says how many;
// - datagrams to send: game data is limited per peer in bytes, and qvc_send
//   refuses (QUEUE_FULL) what would go past it; the library's own datagrams
//   (requests, probes, keep-alives) are limited in number and the newest are
//   dropped past it, since timers repeat every one of them;
// - received messages: limited in bytes over all peers, the newest dropped
//   and counted.

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "net/endpoint.hpp"

namespace quorvane::client {

enum class EventType : int {
    hosted = 1, joined, refused, room_list, player_joined, player_left, path, throttled, room_gone,
    server_silent, server_back, left, no_answer, room_unlisted, peer_secure, overflow,
};
enum class Path : int { none = 0, direct = 1, relay = 2 };

struct Event {
    EventType type = EventType::hosted;
    int error = 0;    // qvc_error
    int refusal = 0;  // qvc_refusal
    int request = 0;  // qvc_request
    Path path = Path::none;
    int reason = 0;   // qvc_left_reason
    uint8_t slot = 0;
    Endpoint endpoint;
    uint64_t room_id = 0;
    uint32_t count = 0;
    std::string room_code;
    std::string region;
};

class EventQueue {
public:
    explicit EventQueue(size_t capacity) : capacity_(capacity < 2 ? 2 : capacity) {}
    void push(Event e);
    bool empty() const { return q_.empty(); }
    size_t size() const { return q_.size(); }
    const Event& front() const { return q_.front(); }
    void pop_front() { q_.pop_front(); }
    void clear() { q_.clear(); }
    auto begin() const { return q_.begin(); }
    auto end() const { return q_.end(); }
    uint64_t dropped() const { return dropped_; }

private:
    std::deque<Event> q_;
    size_t capacity_;
    uint64_t dropped_ = 0;
};

inline constexpr uint8_t NO_PEER = 255;

struct Outgoing {
    Endpoint to;
    std::vector<uint8_t> bytes;
    int ttl = 0;             // 0: the system default
    uint8_t peer = NO_PEER;  // game data towards this slot: counted against its queue
};

class OutgoingQueue {
public:
    static constexpr size_t CONTROL_LIMIT = 4096;  // the library's own datagrams waiting

    // The library's own datagram; dropped when CONTROL_LIMIT are waiting.
    void push(Outgoing d);
    // Game data towards d.peer; the caller has checked queued(d.peer).
    void push_game(Outgoing d);
    size_t queued(uint8_t peer) const { return queued_[peer]; }

    bool empty() const { return q_.empty(); }
    size_t size() const { return q_.size(); }
    const Outgoing& front() const { return q_.front(); }
    void pop_front();
    void clear();
    auto begin() const { return q_.begin(); }
    auto end() const { return q_.end(); }
    uint64_t dropped() const { return dropped_; }

private:
    std::deque<Outgoing> q_;
    std::array<size_t, 256> queued_{};
    size_t control_ = 0;
    uint64_t dropped_ = 0;
};

struct GameDatagram {
    uint8_t from_slot = 0;
    uint8_t channel = 0;
    Path path = Path::none;
    std::vector<uint8_t> payload;
};

class MessageQueue {
public:
    // What one waiting message costs beyond its bytes, so that a flood of
    // empty messages is bounded too.
    static constexpr size_t ENTRY_COST = 64;

    explicit MessageQueue(size_t capacity_bytes) : capacity_(capacity_bytes) {}
    // False (and counted) when it does not fit.
    bool push(GameDatagram m);
    // Whether a message of `size` bytes would fit now.
    bool fits(size_t size) const { return bytes_ + size + ENTRY_COST <= capacity_; }
    bool empty() const { return q_.empty(); }
    size_t size() const { return q_.size(); }
    const GameDatagram& front() const { return q_.front(); }
    const GameDatagram& operator[](size_t i) const { return q_[i]; }
    void pop_front();
    void clear();
    auto begin() const { return q_.begin(); }
    auto end() const { return q_.end(); }
    uint64_t dropped() const { return dropped_; }
    size_t bytes() const { return bytes_; }

private:
    std::deque<GameDatagram> q_;
    size_t capacity_;
    size_t bytes_ = 0;
    uint64_t dropped_ = 0;
};

}  // namespace quorvane::client
