#include <algorithm>

#include "core/server.hpp"
#include "protocol/messages.hpp"

namespace quorvane {

// The hottest path: the sender was found with one probe of the member index
// (which names its room), then scans of one room's members, three bucket
// updates and one copy of the payload into the datagram.
void Server::on_relay_send(const Endpoint& /*from*/, std::span<const uint8_t> bytes, uint64_t now_ms,
                           std::vector<OutgoingDatagram>& out, const MemberLookup& sender) {
    const Decoded<RelaySend> message = decode_relay_send(bytes);  // payload stays a view of `bytes`
    if (!message) return counters_.count_malformed(MessageType::RelaySend);

    if (!sender || message->session != sender.member->session || message->to_slot == sender.member->slot) {
        return;
    }
    const Member* target = nullptr;
    for (const Member& member : sender.room->members) {
        if (member.slot == message->to_slot) {
            target = &member;
            break;
        }
    }
    // A departed host's entry stays in the room but can no longer be reached.
    if (target == nullptr || (target->slot == 0 && sender.room->host_gone)) {
        return;
    }

    const Member& member = *sender.member;
    rooms_.refresh(*sender.room, member, now_ms);  // a time stamp, nothing more

    const size_t payload_size = message->payload.size();
    if (payload_size > static_cast<size_t>(std::max(settings_.relay_max_packet, 0))) {
        ++counters_.relay_dropped;
        return;
    }

    // Limits are per link: they scale with the number of other members.
    const double cost = static_cast<double>(payload_size) + IP_UDP_HEADER_BYTES;
    const size_t others = sender.room->members.size() - 1;
    const double fan_out = static_cast<double>(std::max<size_t>(1, others));

    const double packets = static_cast<double>(settings_.relay_packets_per_s) * fan_out;
    if (!member.relay_packets_bucket.take(1.0, packets, packets, now_ms)) {
        ++counters_.relay_dropped;
        return;
    }
    const double byte_rate = static_cast<double>(settings_.relay_kbps) * 1024.0 * fan_out;
    const double byte_burst = static_cast<double>(settings_.relay_burst_kb) * 1024.0 * fan_out;
    if (!member.relay_bytes_bucket.take(cost, byte_rate, byte_burst, now_ms)) {
        ++counters_.relay_dropped;
        return;
    }
    if (settings_.relay_total_kbps > 0) {
        // The server-wide burst is two seconds' worth.
        const double total_kbps = static_cast<double>(settings_.relay_total_kbps);
        if (!relay_total_bucket_.take(cost, total_kbps * 1024.0, total_kbps * 2048.0, now_ms)) {
            ++counters_.relay_dropped;
            return;
        }
    }

    ++counters_.relay_packets;
    counters_.relay_bytes += payload_size;
    out.push_back(OutgoingDatagram{target->endpoint, encode_relay_deliver(member.slot, message->payload)});
}

}  // namespace quorvane
