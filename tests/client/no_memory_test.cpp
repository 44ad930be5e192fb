// Running out of memory inside the library: every qvc_ function answers
// QVC_ERR_NO_MEMORY (or NULL) and no C++ exception reaches the game's C
// frames. This program's operator new can be told to fail after N
// allocations; each call below is made with every N up to the point where
// it no longer fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <vector>

#include "client/peer_session.hpp"
#include "client/random.hpp"
#include "protocol/peer_wire.hpp"
#include "protocol/messages.hpp"
#include "quorvane_client.h"

namespace {
thread_local long allocations_left = -1;  // -1: never fail
}

// The replacements pair malloc with free, which GCC cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    if (allocations_left == 0) throw std::bad_alloc();
    if (allocations_left > 0) --allocations_left;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& t) noexcept { return operator new(size, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace quorvane::testing {
namespace {

constexpr qvc_endpoint SERVER{0x0A000001, 47200};
constexpr qvc_endpoint HOST{0xCB007106, 40000};
constexpr uint64_t ROOM_ID = 77;

// The same keys in every client made here, so that one host can seal for all.
constexpr uint64_t RANDOM_SEED = 11;

qvc_client* make() {
    client::testing::set_deterministic_random(RANDOM_SEED);
    qvc_config c;
    qvc_config_init(&c);
    c.server = SERVER;
    return qvc_create(&c);
}

std::vector<uint8_t> join_reply() {
    JoinReply r;
    r.room_code = "ABCDEF";
    r.slot = 1;
    r.room_id = ROOM_ID;
    r.host_endpoint = Endpoint{HOST.address, HOST.port};
    r.members = {MemberEntry{2, Endpoint{0xCB007107, 40000}, {}}};
    return encode_join_reply(r);
}

// The system's generator again when the test is over, however it ends.
struct RandomBack {
    ~RandomBack() { client::testing::set_deterministic_random(0); }
};

TEST(ClientNoMemory, EveryCallAnswersNoMemoryAndNothingThrows) {
    RandomBack random_back;
    const auto reply = join_reply();
    // The host's side: its hello, and data sealed for the client's key.
    std::array<uint8_t, client::KEY_SEED_SIZE> seed{};
    seed.fill(5);
    client::RoomKeys host_keys(seed);
    client::PeerSession host(ROOM_ID, 0, 1, "");
    {
        qvc_client* c = make();
        qvc_join(c, "ABCDEF", nullptr, 1000);
        qvc_receive(c, SERVER, reply.data(), reply.size(), 1000);
        uint8_t buffer[2048];
        qvc_endpoint to{};
        size_t size = 0;
        while (qvc_next_datagram(c, &to, buffer, sizeof buffer, &size, nullptr) == QVC_OK) {
            const auto r = decode_relay_send(std::span<const uint8_t>(buffer, size));
            if (!r || r->to_slot != 0) continue;
            if (const auto h = decode_hello(r->payload)) host.set_peer_key(host_keys, h->public_key);
        }
        qvc_destroy(c);
    }
    ASSERT_TRUE(host.has_keys());
    PeerHello h;
    h.from_slot = 0;
    h.to_slot = 1;
    h.room_id = ROOM_ID;
    h.public_key = host_keys.public_key();
    const auto hello_bytes = encode_hello(h);
    const auto hello = encode_relay_deliver(0, std::vector<uint8_t>(hello_bytes.begin(), hello_bytes.end()));
    const auto data = host.seal(SealedKind::data, std::vector<uint8_t>(100, 1));
    const uint8_t payload[300] = {};
    qvc_room_settings settings;
    qvc_room_settings_init(&settings);
    settings.title = "a title long enough to need memory of its own";

    struct Step {
        const char* call;
        std::function<int(qvc_client*)> run;
    };
    // Each step starts from a client that went through the steps before it.
    const qvc_endpoint mine[2] = {{0xC0A80001, 1}, {0xC0A80002, 2}};
    const Step steps[] = {
        {"join", [&](qvc_client* c) { return qvc_join(c, "ABCDEF", nullptr, 1000); }},
        {"receive the reply", [&](qvc_client* c) { return qvc_receive(c, SERVER, reply.data(), reply.size(), 1000); }},
        {"receive the host's hello", [&](qvc_client* c) { return qvc_receive(c, SERVER, hello.data(), hello.size(), 1000); }},
        {"poll", [&](qvc_client* c) { return qvc_poll(c, 1200) >= 1200 ? int(QVC_OK) : int(QVC_ERR_BAD_ARGUMENT); }},
        {"send to all", [&](qvc_client* c) { return qvc_send(c, 255, 0, payload, sizeof payload, 1200); }},
        {"receive data", [&](qvc_client* c) { return qvc_receive(c, HOST, data.data(), data.size(), 1200); }},
        {"list", [&](qvc_client* c) { return qvc_list_rooms(c, 0, 1200); }},
        {"set endpoints", [&](qvc_client* c) { return qvc_set_private_endpoints(c, mine, 2); }},
        {"host", [&](qvc_client* c) { return qvc_host(c, &settings, 1300); }},
        {"leave", [&](qvc_client* c) { return qvc_leave(c, 1400); }},
    };
    for (size_t upto = 0; upto < std::size(steps); ++upto) {
        bool failed_once = true;
        for (long n = 0; failed_once && n < 10000; ++n) {
            qvc_client* c = make();
            ASSERT_NE(c, nullptr);
            for (size_t i = 0; i < upto; ++i) steps[i].run(c);
            allocations_left = n;
            const int result = steps[upto].run(c);
            failed_once = allocations_left == 0;  // the budget ran out during the call
            allocations_left = -1;
            EXPECT_TRUE(result == QVC_OK || result == QVC_ERR_NO_MEMORY)
                << steps[upto].call << " with " << n << " allocations: " << result;
            // Whatever failed, the client still answers and goes away cleanly.
            qvc_event e;
            qvc_event_init(&e);
            while (qvc_next_event(c, &e) == QVC_OK) {
            }
            qvc_destroy(c);
        }
    }
    // Creation itself.
    for (long n = 0; n < 50; ++n) {
        allocations_left = n;
        qvc_client* c = make();
        allocations_left = -1;
        qvc_destroy(c);
    }
}

}  // namespace
}  // namespace quorvane::testing
