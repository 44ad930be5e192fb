// Counts heap allocations made while a decoder or encoder runs, to show that a
// count byte cannot make a decoder reserve memory for entries the datagram
// does not hold, and that the relay path allocates once per datagram.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "byte_text.hpp"
#include "protocol/messages.hpp"

namespace {

bool g_tracking = false;
size_t g_count = 0;
size_t g_largest = 0;

}  // namespace

void* operator new(size_t size) {
    if (g_tracking) {
        ++g_count;
        if (size > g_largest) g_largest = size;
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace quorvane {
namespace {

using test::Bytes;
using test::cat;
using test::header;
using test::hex;
using test::repeat;

// Runs `f` and reports how many allocations it made and the largest one (bytes).
struct AllocationStats {
    size_t count;
    size_t largest;
};
template <class F>
AllocationStats track(F f) {
    g_count = 0;
    g_largest = 0;
    g_tracking = true;
    f();
    g_tracking = false;
    return {g_count, g_largest};
}

TEST(Allocation, ACountByteNeverReservesBeyondTheDatagram) {
    // Each announces 255 entries and holds a few bytes of at most one or two.
    const Bytes lying_room_state = cat({header(2), hex("00 00 00"), repeat(0, 14), hex("FF"), repeat(0, 20)});
    const Bytes lying_join_reply = cat({header(4), hex("00 00 00 00"), repeat(0, 8 + 6 + 1 + 6), hex("00 FF"),
                                        repeat(0, 20)});
    const Bytes lying_room_list = cat({header(7), hex("00 00 00 00 00 FF"), repeat(0, 20)});
    const Bytes lying_houses = cat({header(1), repeat(0, 24), hex("00 00 00 00 FF 01")});
    const struct {
        const char* name;
        Bytes bytes;
        std::function<void()> decode;
    } cases[] = {
        {"RoomState", lying_room_state, [&] { decode_room_state(lying_room_state); }},
        {"JoinReply", lying_join_reply, [&] { decode_join_reply(lying_join_reply); }},
        {"RoomList", lying_room_list, [&] { decode_room_list(lying_room_list); }},
        {"HostRoom houses", lying_houses, [&] { decode_host_room(lying_houses); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AllocationStats stats = track(c.decode);
        // Room for 255 entries would be several kilobytes; what the bytes can
        // hold stays far below this.
        EXPECT_LT(stats.largest, 512u);
    }
}

TEST(Allocation, RelayPathAllocatesOncePerDatagram) {
    const Bytes payload = repeat(0xAB, 1200);
    Bytes delivered;
    const AllocationStats encode = track([&] { delivered = encode_relay_deliver(3, payload); });
    EXPECT_EQ(encode.count, 1u);
    EXPECT_EQ(delivered.capacity(), delivered.size());
    EXPECT_EQ(delivered.size(), 7u + payload.size());

    const Bytes sent = encode_relay_send(1, 2, payload);
    EXPECT_EQ(sent.capacity(), sent.size());
    const AllocationStats decode = track([&] { (void)decode_relay_send(sent); });
    EXPECT_EQ(decode.count, 0u);
    // A malformed one costs no allocation either: it is a result, not an exception.
    const Bytes truncated(sent.begin(), sent.begin() + 14);
    const AllocationStats rejected = track([&] { EXPECT_FALSE(decode_relay_send(truncated)); });
    EXPECT_EQ(rejected.count, 0u);
}

}  // namespace
}  // namespace quorvane
