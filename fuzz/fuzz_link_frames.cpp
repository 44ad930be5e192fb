// Feeds arbitrary packets to the link's frame reader and to a PeerLink.
// What reads as valid must write back to the same bytes; whatever comes in,
// the link's memory stays inside its bound and its answers stay well formed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "client/link.hpp"
#include "protocol/link_wire.hpp"
#include "fuzz_check.hpp"

namespace {

using quorvane::fuzzing::check;
using namespace quorvane;
using namespace quorvane::client;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    if (link_packet_valid(bytes)) {
        LinkReader r(bytes);
        const auto h = r.header();
        check(h.ok());
        std::vector<uint8_t> again;
        LinkWriter w(again, size);
        check(w.header(*h));
        while (auto f = r.next()) check(w.frame(*f));
        check(!r.malformed());
        check(w.size() == size && std::equal(again.begin(), again.end(), bytes.begin()));
    } else {
        // A refused packet is refused for a reason, and the reader says which.
        LinkReader r(bytes);
        if (r.header()) {
            while (r.next()) {
            }
        }
        check(r.malformed() && r.failure() != quorvane::DecodeFailure::none);
    }
    // The input as a run of packets to one link: two length bytes, then the packet.
    PeerLink peer;
    PeerLink* link = &peer;
    link->queue(1, std::vector<uint8_t>(300, 1), 0);
    uint64_t now = 0;
    std::vector<uint8_t> out(link->config().max_packet);
    for (size_t at = 0; at + 2 <= size;) {
        const size_t n = std::min<size_t>(size - at - 2, size_t(data[at]) | size_t(data[at + 1]) << 8);
        link->on_packet(bytes.subspan(at + 2, n), now);
        at += 2 + n;
        now += 7;
        check(link->stats(now).held_bytes <= link->config().receive_bound);
        for (int i = 0; i < 4; ++i) {
            const size_t m = link->next_packet(now, out);
            if (m == 0) break;
            check(m <= out.size() && link_packet_valid(std::span(out.data(), m)));
        }
        link->delivered.clear();
    }
    return 0;
}
