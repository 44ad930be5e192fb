// Feeds arbitrary datagrams to the HostRoom decoder. Beyond not crashing, a
// datagram that decodes must give capped, clean texts, at most 4 endpoints and
// 8 houses, and re-encoding the record must give a datagram that decodes to it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "protocol/messages.hpp"
#include "fuzz_check.hpp"

namespace {

using quorvane::fuzzing::check;
using quorvane::fuzzing::check_text;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quorvane;
    const auto decoded = decode_host_room(std::span<const uint8_t>(data, size));
    if (!decoded) {
        check(decoded.failure() != DecodeFailure::none);
        return 0;
    }
    const HostRoom& m = *decoded;
    check(size >= 34);  // header, fixed fields, three empty strings, empty list
    check_text(m.title, ROOM_TEXT_CAP);
    check_text(m.map, ROOM_TEXT_CAP);
    check_text(m.details, ROOM_TEXT_CAP);
    check(m.private_endpoints.size() <= MAX_ENDPOINTS);
    check(m.player_houses.size() <= 8);
    check(*decode_host_room(encode_host_room(m)) == m);
    return 0;
}
