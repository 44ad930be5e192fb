// Feeds arbitrary datagrams to the JoinRoom decoder. Beyond not crashing, a
// datagram that decodes must give a join code of at most 16 clean bytes and at
// most 4 endpoints, and must survive re-encoding unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "protocol/codes.hpp"
#include "protocol/messages.hpp"
#include "fuzz_check.hpp"

namespace {

using quorvane::fuzzing::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quorvane;
    const auto decoded = decode_join_room(std::span<const uint8_t>(data, size));
    if (!decoded) return 0;
    const JoinRoom& m = *decoded;
    fuzzing::check_text(m.join_code, JOIN_CODE_CAP);
    check(m.private_endpoints.size() <= MAX_ENDPOINTS);
    check(*decode_join_room(encode_join_room(m)) == m);
    // What the join handler does next with the code must hold up too.
    std::string region;
    std::string code;
    if (parse_join_code(m.join_code, region, code)) check(code.size() == ROOM_CODE_LENGTH);
    return 0;
}
