#pragma once
// Two PeerLinks joined by a wire the test controls: a one-way delay, and a
// fate for every packet of each direction (delivered, lost, repeated,
// held back, mangled), on a clock the test moves one millisecond at a time.

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "client/link.hpp"

namespace quorvane::testing {

enum class Fate { deliver, lose, repeat, hold, mangle };

struct LinkPair {
    client::PeerLink a, b;
    uint64_t now = 1000;
    uint64_t one_way_ms = 30;
    uint64_t hold_ms = 45;  // how much later a held packet arrives
    // The fate of the n-th packet (0-based) of each direction.
    std::function<Fate(uint64_t)> fate_ab = [](uint64_t) { return Fate::deliver; };
    std::function<Fate(uint64_t)> fate_ba = [](uint64_t) { return Fate::deliver; };
    // An optional bottleneck from a to b: bytes per ms and a queue limit in bytes.
    double bottleneck_bytes_per_ms = 0;
    size_t bottleneck_queue = 0;
    uint64_t bottleneck_drops = 0;

    uint64_t sent_ab = 0, sent_ba = 0;
    uint64_t bytes_ab = 0, bytes_ba = 0;  // of the packets sent, whatever their fate
    std::multimap<uint64_t, std::pair<bool, std::vector<uint8_t>>> wire;  // due -> (to b?, bytes)
    double bottleneck_free_ms = 0;

    explicit LinkPair(const client::LinkConfig& config = {}) : a(config), b(config) {}

    void send_all(client::PeerLink& from, bool to_b) {
        std::vector<uint8_t> buf(from.config().max_packet);
        for (int guard = 0; guard < 10000; ++guard) {
            const size_t n = from.next_packet(now, buf);
            if (n == 0) return;
            std::vector<uint8_t> bytes(buf.begin(), buf.begin() + static_cast<long>(n));
            const Fate f = to_b ? fate_ab(sent_ab++) : fate_ba(sent_ba++);
            (to_b ? bytes_ab : bytes_ba) += n;
            uint64_t due = now + one_way_ms;
            if (to_b && bottleneck_bytes_per_ms > 0) {
                // A router's queue: tail drop when full, one packet after the other.
                const double start = std::max(bottleneck_free_ms, double(now));
                if ((start - double(now)) * bottleneck_bytes_per_ms + double(n) > double(bottleneck_queue)) {
                    ++bottleneck_drops;
                    continue;
                }
                bottleneck_free_ms = start + double(n) / bottleneck_bytes_per_ms;
                due = static_cast<uint64_t>(bottleneck_free_ms) + one_way_ms;
            }
            switch (f) {
                case Fate::lose: break;
                case Fate::repeat:
                    wire.emplace(due, std::make_pair(to_b, bytes));
                    wire.emplace(due + 1, std::make_pair(to_b, bytes));
                    break;
                case Fate::hold: wire.emplace(due + hold_ms, std::make_pair(to_b, bytes)); break;
                case Fate::mangle:
                    bytes[0] |= 0x80;  // a flag no packet has
                    wire.emplace(due, std::make_pair(to_b, bytes));
                    break;
                case Fate::deliver: wire.emplace(due, std::make_pair(to_b, bytes)); break;
            }
        }
    }

    // One millisecond: what is due arrives, then both sides send what they have.
    void tick() {
        while (!wire.empty() && wire.begin()->first <= now) {
            auto [to_b, bytes] = wire.begin()->second;
            wire.erase(wire.begin());
            (to_b ? b : a).on_packet(bytes, now);
        }
        if (a.next_wakeup(now) <= now) send_all(a, true);
        if (b.next_wakeup(now) <= now) send_all(b, false);
        ++now;
    }
    void run(uint64_t ms) {
        for (uint64_t i = 0; i < ms; ++i) tick();
    }
    // Runs until `done` or the limit; true when done.
    bool run_until(const std::function<bool()>& done, uint64_t limit_ms) {
        for (uint64_t i = 0; i < limit_ms; ++i) {
            if (done()) return true;
            tick();
        }
        return done();
    }

    static std::vector<client::LinkMessage> take(client::PeerLink& l) {
        std::vector<client::LinkMessage> out(std::make_move_iterator(l.delivered.begin()),
                                             std::make_move_iterator(l.delivered.end()));
        l.delivered.clear();
        return out;
    }
};

// A message that says which it is: its number in its first four bytes, then filler.
inline std::vector<uint8_t> numbered(uint32_t n, size_t size = 100) {
    std::vector<uint8_t> m(std::max<size_t>(size, 4));
    for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(n * 31 + i);
    m[0] = static_cast<uint8_t>(n);
    m[1] = static_cast<uint8_t>(n >> 8);
    m[2] = static_cast<uint8_t>(n >> 16);
    m[3] = static_cast<uint8_t>(n >> 24);
    return m;
}
inline uint32_t number_of(const std::vector<uint8_t>& m) {
    return m.size() < 4 ? UINT32_MAX : uint32_t(m[0]) | uint32_t(m[1]) << 8 | uint32_t(m[2]) << 16 | uint32_t(m[3]) << 24;
}

}  // namespace quorvane::testing

namespace quorvane::testing {

// A link packet as a peer sends it: number `number`, one unreliable frame on
// channel 0 with `payload`. Numbers must differ, or the link takes a packet
// for a repeat.
inline std::vector<uint8_t> link_packet(uint32_t number, std::span<const uint8_t> payload) {
    std::vector<uint8_t> buf;
    LinkWriter w(buf, LINK_HEADER_SIZE + LINK_FRAME_SIZE + payload.size());
    LinkHeader h;
    h.number = number;
    w.header(h);
    LinkFrame f;
    f.data = payload;
    w.frame(f);
    return buf;
}

// The data of the frames of a link packet, one entry per frame.
inline std::vector<std::vector<uint8_t>> link_frames(std::span<const uint8_t> packet) {
    std::vector<std::vector<uint8_t>> out;
    LinkReader r(packet);
    if (!r.header()) return out;
    while (auto f = r.next()) out.emplace_back(f->data.begin(), f->data.end());
    return out;
}

}  // namespace quorvane::testing
