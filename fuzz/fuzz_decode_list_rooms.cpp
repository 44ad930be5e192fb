// Feeds arbitrary datagrams to the ListRooms decoder: it must accept exactly
// the datagrams with a ListRooms header and 6 more bytes, and survive
// re-encoding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "protocol/messages.hpp"
#include "client/client_codec.hpp"
#include "fuzz_check.hpp"

namespace {

using quorvane::fuzzing::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quorvane;
    const std::span<const uint8_t> bytes(data, size);
    const bool well_formed = size >= 12 && peek_message_type(bytes) == MessageType::ListRooms;
    ListRooms m;
    try {
        m = decode_list_rooms(bytes);
    } catch (const DecodeError&) {
        check(!well_formed);
        return 0;
    }
    check(well_formed);
    check(m.start == static_cast<uint16_t>(data[10] | (data[11] << 8)));
    const ListRooms again = decode_list_rooms(client::encode_list_rooms(m.start, m.reserved));
    check(again.start == m.start && again.reserved == m.reserved);
    return 0;
}
