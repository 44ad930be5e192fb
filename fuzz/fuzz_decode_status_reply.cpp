// Feeds arbitrary datagrams to the StatusReply decoder. Beyond not crashing,
// the text must be exactly the announced length, and re-encoding it must give
// it back whole (or, over the cap, cut after a whole line).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "protocol/messages.hpp"
#include "fuzz_check.hpp"

namespace {

using quorvane::fuzzing::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quorvane;
    const auto decoded = decode_status_reply(std::span<const uint8_t>(data, size));
    if (!decoded) return 0;
    const std::string& text = decoded->text;
    check(size >= 8);
    check(text.size() == static_cast<size_t>(data[6] | (data[7] << 8)));
    check(text.size() <= size - 8);
    const std::string again = decode_status_reply(encode_status_reply(text))->text;
    if (text.size() <= STATUS_TEXT_CAP) {
        check(again == text);
    } else {
        check(text.compare(0, again.size(), again) == 0);
        check(again.size() == STATUS_TEXT_CAP || (!again.empty() && again.back() == '\n'));
    }
    return 0;
}
