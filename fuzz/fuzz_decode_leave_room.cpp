// Feeds arbitrary datagrams to the LeaveRoom decoder: it must accept exactly
// the datagrams with a LeaveRoom header and 8 more bytes, read the session
// little-endian, and survive re-encoding.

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
    const auto type = peek_message_type(bytes);
    const bool well_formed = size >= 14 && type == MessageType::LeaveRoom;
    const auto decoded = decode_leave_room(bytes);
    check(decoded.ok() == well_formed);
    if (!decoded) return 0;
    const LeaveRoom& m = *decoded;
    uint64_t session = 0;
    for (size_t i = 0; i < 8; ++i) session |= static_cast<uint64_t>(data[6 + i]) << (8 * i);
    check(m.session == session);
    check(*decode_leave_room(encode_leave_room(m)) == m);
    return 0;
}
