// Two PeerLinks with the network between them in the fuzzer's hands: it
// queues messages of every size on every channel, picks when each side may
// send, loses, repeats, reorders and delays packets and moves time; one side
// may be on the relay path with its budget. The peers are honest, so beyond
// not crashing: each channel delivers only what the other side queued, the
// reliable ones every message once and in order, the sequenced ones in
// increasing order, the unreliable ones each at most once; the memory each
// side holds for the other stays inside its bound; and once the network
// turns clean, every reliable message arrives before a bounded time, with
// the links' own wake-ups as the only clock.
//
// Input: a first byte of options (bit 0: side a on the relay path), then
// records of [op][arg][length] + bytes.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <set>
#include <span>
#include <vector>

#include "client/link.hpp"
#include "protocol/link_wire.hpp"

namespace {

using namespace quorvane;
using namespace quorvane::client;
// A broken promise of the link: say which, and abort so that libFuzzer keeps the input.
void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "link promise broken: %s\n", what);
        std::abort();
    }
}

struct Sent {
    uint32_t id;
    size_t size;
};

// A message's bytes: its id, then a pattern that follows from the id, so the
// receiver can tell a message and its size from its content alone.
std::vector<uint8_t> message_bytes(uint32_t id, size_t size) {
    std::vector<uint8_t> m(size);
    for (size_t i = 0; i < size; ++i) m[i] = i < 4 ? uint8_t(id >> (8 * i)) : uint8_t(id * 31 + i);
    return m;
}

struct Side {
    PeerLink link;
    // What this side queued, per channel, not yet delivered on the other side.
    std::array<std::deque<Sent>, LINK_CHANNELS> queued;
    std::array<uint64_t, LINK_CHANNELS> last_sequenced{};  // id + 1 of the newest delivered
    std::set<uint32_t> unreliable_seen;
};

constexpr size_t MAX_IN_FLIGHT = 512;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::array<Side, 2> side;
    RelayShare share;
    if (data[0] & 1) side[0].link.set_relay(&share);
    const LinkConfig& config = side[0].link.config();
    std::array<std::deque<std::vector<uint8_t>>, 2> wire;  // wire[d]: from side d to the other
    uint32_t next_id = 1;
    uint64_t now = 1000;
    std::vector<uint8_t> out(config.max_packet);

    // Side `to` takes a packet from the other and delivers messages: check each.
    auto receive = [&](int to, std::span<const uint8_t> packet) {
        Side& r = side[to];
        Side& s = side[1 - to];
        r.link.on_packet(packet, now);
        require(r.link.stats(now).held_bytes <= r.link.config().receive_bound, "held memory over its bound");
        for (const LinkMessage& m : r.link.delivered) {
            require(m.channel < LINK_CHANNELS, "a message on no channel");
            auto& q = s.queued[m.channel];
            const ChannelKind kind = config.kinds[m.channel];
            if (kind == ChannelKind::reliable) {
                require(!q.empty() && m.data.size() == q.front().size, "a reliable message out of order, repeated or never sent");
                if (q.front().size >= 4) require(m.data == message_bytes(q.front().id, q.front().size), "a reliable message altered");
                q.pop_front();
                continue;
            }
            require(m.data.size() >= 4, "an unreliable message cut short");
            const uint32_t id = uint32_t(m.data[0]) | uint32_t(m.data[1]) << 8 | uint32_t(m.data[2]) << 16 |
                                uint32_t(m.data[3]) << 24;
            const auto it = std::find_if(q.begin(), q.end(), [&](const Sent& x) { return x.id == id; });
            require(it != q.end() && m.data == message_bytes(id, it->size), "an unreliable message never sent or altered");
            if (kind == ChannelKind::sequenced) {
                require(id + uint64_t(1) > s.last_sequenced[m.channel], "a sequenced message older than one delivered");
                s.last_sequenced[m.channel] = id + uint64_t(1);
            } else {
                require(s.unreliable_seen.insert(id).second, "an unreliable message delivered twice");
            }
        }
        r.link.delivered.clear();
    };
    // Side `from` writes up to `count` packets onto the wire.
    auto emit = [&](int from, int count) {
        for (int i = 0; i < count; ++i) {
            const size_t n = side[from].link.next_packet(now, out);
            if (n == 0) break;
            require(n <= config.max_packet && link_packet_valid(std::span(out.data(), n)), "a packet too large or malformed");
            if (wire[from].size() < MAX_IN_FLIGHT) wire[from].emplace_back(out.begin(), out.begin() + std::ptrdiff_t(n));
        }
    };

    size_t pos = 1;
    while (pos + 3 <= size) {
        const uint8_t op = data[pos], arg = data[pos + 1];
        const size_t length = std::min<size_t>(data[pos + 2], size - pos - 3);
        const std::span<const uint8_t> bytes(data + pos + 3, length);
        pos += 3 + length;
        const int d = arg & 1;
        switch (op % 8) {
            case 0: {  // side d queues a message: small, empty (reliable only) or large
                const uint8_t channel = (arg >> 1) % LINK_CHANNELS;
                size_t n = 4 + length;
                if (arg & 0x10) n = 4 + length * 331;  // up to 84 KB: many fragments
                if (arg & 0x20 && config.kinds[channel] == ChannelKind::reliable) n = 0;
                const uint32_t id = next_id++;
                if (side[d].link.queue(channel, message_bytes(id, n), now) == LinkResult::ok) {
                    side[d].queued[channel].push_back({id, n});
                }
                break;
            }
            case 1: emit(d, 1 + (arg >> 1) % 8); break;
            case 2:
            case 3: {  // the oldest packet from d arrives, or is lost
                if (wire[d].empty()) break;
                std::vector<uint8_t> p = std::move(wire[d].front());
                wire[d].pop_front();
                if (op % 8 == 2) receive(1 - d, p);
                break;
            }
            case 4: {  // any packet in flight arrives early; with bit 1 it also stays (a repeat)
                if (wire[d].empty()) break;
                const size_t i = (length > 0 ? bytes[0] : arg >> 2) % wire[d].size();
                const std::vector<uint8_t> p = wire[d][i];
                if (!(arg & 2)) wire[d].erase(wire[d].begin() + std::ptrdiff_t(i));
                receive(1 - d, p);
                break;
            }
            case 5: now += arg; break;
            case 6: now += uint64_t(arg) * 20; break;
            default: {  // both sides send what is due and everything in flight arrives
                emit(0, 16);
                emit(1, 16);
                for (int w = 0; w < 2; ++w) {
                    while (!wire[w].empty()) {
                        std::vector<uint8_t> p = std::move(wire[w].front());
                        wire[w].pop_front();
                        receive(1 - w, p);
                    }
                }
                break;
            }
        }
        for (const Side& s : side) require(s.link.next_wakeup(now) >= now, "a wake-up in the past");
    }

    // The network turns clean, 10 ms each way: whatever is reliable arrives.
    for (auto& w : wire) w.clear();
    std::array<std::deque<std::pair<uint64_t, std::vector<uint8_t>>>, 2> clean;
    const uint64_t deadline = now + 600000;
    int idle_spins = 0;
    while (now < deadline) {
        bool moved = false;
        for (int s = 0; s < 2; ++s) {
            while (!clean[s].empty() && clean[s].front().first <= now) {
                receive(1 - s, clean[s].front().second);
                clean[s].pop_front();
                moved = true;
            }
        }
        for (int s = 0; s < 2; ++s) {
            for (size_t n; (n = side[s].link.next_packet(now, out)) != 0;) {
                clean[s].emplace_back(now + 10, std::vector<uint8_t>(out.begin(), out.begin() + std::ptrdiff_t(n)));
                moved = true;
            }
        }
        bool all_done = true;
        for (const Side& s : side) {
            for (size_t ch = 0; ch < LINK_CHANNELS; ++ch) {
                if (config.kinds[ch] == ChannelKind::reliable && !s.queued[ch].empty()) all_done = false;
            }
        }
        if (all_done && clean[0].empty() && clean[1].empty()) break;
        uint64_t next = std::min(side[0].link.next_wakeup(now), side[1].link.next_wakeup(now));
        for (const auto& c : clean) {
            if (!c.empty()) next = std::min(next, c.front().first);
        }
        // Undelivered reliable messages with nothing to wake for: the link stalled.
        require(next != UINT64_MAX, "reliable messages undelivered and nothing to wake for");
        if (next <= now) {
            // A wake-up now that sends nothing is a busy loop in the caller.
            if (!moved) require(++idle_spins < 64, "wake-ups now that send nothing");
            next = now + (moved ? 0 : 1);
        } else {
            idle_spins = 0;
        }
        now = std::max(now, next);
    }
    for (const Side& s : side) {
        for (size_t ch = 0; ch < LINK_CHANNELS; ++ch) {
            if (config.kinds[ch] == ChannelKind::reliable) require(s.queued[ch].empty(), "reliable messages undelivered after ten minutes of a clean network");
        }
    }
    return 0;
}
