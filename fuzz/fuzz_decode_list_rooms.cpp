// Feeds arbitrary datagrams to the ListRooms decoder: it must accept exactly
// the datagrams with a ListRooms header and 6 more bytes, and survive
// re-encoding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "protocol/messages.hpp"
#include "fuzz_check.hpp"

namespace {

using quorvane::fuzzing::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quorvane;
    const std::span<const uint8_t> bytes(data, size);
    const bool well_formed = size >= 12 && peek_message_type(bytes) == MessageType::ListRooms;
    const auto decoded = decode_list_rooms(bytes);
    check(decoded.ok() == well_formed);
    if (!decoded) return 0;
    const ListRooms& m = *decoded;
    check(m.start == static_cast<uint16_t>(data[10] | (data[11] << 8)));
    check(*decode_list_rooms(encode_list_rooms(m)) == m);
    return 0;
}
