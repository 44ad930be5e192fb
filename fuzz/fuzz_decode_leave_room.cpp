// Feeds arbitrary datagrams to the LeaveRoom decoder: it must accept exactly
// the datagrams with a LeaveRoom header and 8 more bytes, read the session
// little-endian, and survive re-encoding.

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
    const auto type = peek_message_type(bytes);
    const bool well_formed = size >= 14 && type == MessageType::LeaveRoom;
    LeaveRoom m;
    try {
        m = decode_leave_room(bytes);
    } catch (const DecodeError&) {
        check(!well_formed);
        return 0;
    }
    check(well_formed);
    uint64_t session = 0;
    for (size_t i = 0; i < 8; ++i) session |= static_cast<uint64_t>(data[6 + i]) << (8 * i);
    check(m.session == session);
    check(decode_leave_room(client::encode_leave_room(m.session)).session == m.session);
    return 0;
}
