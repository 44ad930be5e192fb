// Two players' connections with the network between them in the fuzzer's
// hands: it delivers, drops, repeats, reorders, alters and truncates what they
// send, from any endpoint, injects bytes of its own and moves time. Whatever
// it does, each side receives only data the other really sent, each packet
// at most once, and nothing grows without bound.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <span>

#include "client/peer_connection.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace quorvane;
using namespace quorvane::client;

std::array<uint8_t, KEY_SEED_SIZE> seed(uint8_t v) {
    std::array<uint8_t, KEY_SEED_SIZE> s{};
    s.fill(v);
    return s;
}

const RoomKeys& keys(int i) {
    static const RoomKeys a(seed(1)), b(seed(2));
    return i == 0 ? a : b;
}

constexpr Endpoint ENDPOINTS[] = {{0xCB007106, 40000}, {0xCB00710A, 40000}, {0xC0A8010A, 40000}, {0xCB007163, 5000}};

struct InFlight {
    bool to_b;
    bool relay;
    std::vector<uint8_t> bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using fuzzing::check;
    uint64_t now = 1000;
    PeerTiming timing;
    PeerConnection a(keys(0), 77, 0, 1, "pw", timing, now), b(keys(1), 77, 1, 0, "pw", timing, now);
    a.introduce(ENDPOINTS[1], {ENDPOINTS[2]}, false, now);
    b.introduce(ENDPOINTS[0], {ENDPOINTS[2]}, true, now);
    std::deque<InFlight> net;
    std::set<uint32_t> sent_by[2], seen_by[2];
    uint32_t next_packet = 1;

    auto drain = [&] {
        for (int side = 0; side < 2; ++side) {
            PeerConnection& c = side == 0 ? a : b;
            for (auto& s : c.out) {
                check(s.bytes.size() <= 1200);
                if (net.size() < 256) net.push_back({side == 0, s.relay, std::move(s.bytes)});
            }
            c.out.clear();
            c.notes.clear();
        }
    };
    auto deliver = [&](const InFlight& f, const Endpoint& from) {
        PeerConnection& to = f.to_b ? b : a;
        const int receiver = f.to_b ? 1 : 0;
        if (const auto h = decode_hello(f.bytes)) {
            if (f.relay) to.on_hello(*h, now);
            return;
        }
        const auto body = to.on_sealed(f.bytes, f.relay, from, now);
        if (!body) return;
        // Only what the other side sent, each packet once.
        check(body->size() == 4);
        const uint32_t id = uint32_t((*body)[0]) | uint32_t((*body)[1]) << 8 | uint32_t((*body)[2]) << 16 |
                            uint32_t((*body)[3]) << 24;
        check(sent_by[1 - receiver].contains(id));
        check(seen_by[receiver].insert(id).second);
    };

    size_t pos = 0;
    while (pos + 3 <= size) {
        const uint8_t op = data[pos], arg = data[pos + 1];
        const size_t length = std::min<size_t>(data[pos + 2], size - pos - 3);
        const std::span<const uint8_t> bytes(data + pos + 3, length);
        pos += 3 + length;
        // Mostly from the sender's own endpoint; with the high bit, from any.
        const Endpoint any = ENDPOINTS[arg % 4];
        auto source = [&](const InFlight& f) { return f.relay ? Endpoint{} : (arg & 0x80) ? any : ENDPOINTS[f.to_b ? 0 : 1]; };
        switch (op % 9) {
            case 0:
            case 1: {  // the oldest datagram in flight arrives (from any endpoint), or is lost
                if (net.empty()) break;
                InFlight f = std::move(net.front());
                net.pop_front();
                if (op % 9 == 0) deliver(f, source(f));
                break;
            }
            case 2: {  // one in flight arrives altered, truncated or twice
                if (net.empty()) break;
                InFlight f = net[arg % net.size()];
                if (!bytes.empty() && !f.bytes.empty()) f.bytes[bytes[0] % f.bytes.size()] ^= (length > 1 ? bytes[1] : 1);
                if (length > 2) f.bytes.resize(f.bytes.size() - std::min<size_t>(bytes[2] % 8, f.bytes.size()));
                deliver(f, source(f));
                break;
            }
            case 3: {  // bytes of the fuzzer's own, to either side, on either route
                deliver({(arg & 1) != 0, (arg & 2) != 0, std::vector<uint8_t>(bytes.begin(), bytes.end())}, any);
                break;
            }
            case 4: {  // a game packet from one side
                PeerConnection& c = (arg & 1) ? b : a;
                const uint32_t id = next_packet++;
                const uint8_t packet[4] = {uint8_t(id), uint8_t(id >> 8), uint8_t(id >> 16), uint8_t(id >> 24)};
                if (c.send_data(packet, now)) sent_by[arg & 1].insert(id);
                break;
            }
            case 5: now += arg * 10u; break;
            case 6: now += arg; break;
            case 7:
                if (arg == 0) a.say_goodbye(now);
                else if (arg == 1) b.repunch(now);
                break;
            default: break;
        }
        a.poll(now, (arg & 4) != 0);
        b.poll(now, (arg & 8) != 0);
        check(a.next_wakeup(now) >= now && b.next_wakeup(now) >= now);
        drain();
    }
    return 0;
}
