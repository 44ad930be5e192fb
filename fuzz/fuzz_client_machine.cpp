// Drives the client's state machine with an arbitrary sequence of events: the
// input is read as records (kind, time step, length, bytes) that become a
// host, join or send call, a datagram from the server, a datagram from one
// of a few endpoints, or a poll. Beyond not crashing, nothing the client
// sends may go to address 0 or port 0 and the client keeps its promises.

#include <cstddef>
#include <cstdint>
#include <span>

#include "client/game_client.hpp"
#include "client/random.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quorvane;
    using fuzzing::check;
    // The same input must take the same course.
    client::testing::set_deterministic_random(5);
    client::ClientConfig config;
    config.server = Endpoint{0x0A000001, 47200};
    config.event_queue = 16;
    client::GameClient c(config);
    c.set_private_endpoints({Endpoint{0xC0A8010A, 40000}});
    const Endpoint others[] = {Endpoint{0xCB007106, 40000}, Endpoint{0xC0A8010B, 40000}, Endpoint{0xCB007163, 1}};
    uint64_t now = 1000;
    size_t pos = 0;
    while (pos + 3 <= size) {
        const uint8_t kind = data[pos];
        now += data[pos + 1] * 10u;
        const size_t length = std::min<size_t>(data[pos + 2], size - pos - 3);
        const std::span<const uint8_t> bytes(data + pos + 3, length);
        pos += 3 + length;
        switch (kind % 8) {
            case 0: c.receive(config.server, bytes, now); break;
            case 1: c.receive(others[kind / 8 % 3], bytes, now); break;
            case 2: c.join("ABCDEF", 0, now); break;
            case 3: c.host(client::RoomSettings{}, now); break;
            case 4: c.send(static_cast<uint8_t>(kind / 8), 0, bytes, now); break;
            case 5: c.leave(now); break;
            default: check(c.poll(now) >= now); break;
        }
        for (const auto& d : c.outgoing) check(d.to.address != 0 && d.to.port != 0);
        if (!c.in_room()) check(c.peer_slots().empty());
        check(c.events.size() <= config.event_queue);
        check(c.game_data.bytes() <= config.receive_queue_bytes);
        c.outgoing.clear();
        c.events.clear();
        c.game_data.clear();
    }
    return 0;
}
