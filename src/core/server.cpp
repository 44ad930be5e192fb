#include "core/server.hpp"

#include <algorithm>

#include "core/hash_mix.hpp"
#include "net/endpoint.hpp"
#include "protocol/framing.hpp"
#include "protocol/messages.hpp"

namespace quorvane {

Server::Server(Settings settings_in, uint64_t seed)
    : settings_(std::move(settings_in)),
      rng_(seed),
      // The hash key of the per-/24 table must not be guessable either.
      reply_prefixes_(seed == 0 ? RandomSource(0)() : seed * 0x9E3779B97F4A7C15ull) {
    rooms_.set_index_key(seed == 0 ? RandomSource(0)() : seed * 0x2545F4914F6CDD1Dull);
    clients_.set_hash_key(seed == 0 ? RandomSource(0)() : hash_mix(seed ^ 0xD6E8FEB86659FD93ull));
    rooms_.set_limits(expiry_limits(settings_));
}

void Server::handle_datagram(const Endpoint& from, std::span<const uint8_t> bytes, uint64_t now_ms,
                             std::vector<OutgoingDatagram>& out) {
    see_time(now_ms);

    const std::optional<MessageType> type = peek_message_type(bytes);
    if (!type) {
        return;
    }
    // A source that names no single peer (address 0, broadcast, multicast,
    // port 0) is never answered and gets no record.
    if (!is_answerable(from)) {
        return;
    }

    const Client& client = clients_.see(from.address, now_ms);

    // A member's relay traffic has budgets of its own (the relay buckets). The
    // sender is looked up once, here, for the relay too.
    const MemberLookup relay_sender = *type == MessageType::RelaySend ? find_member(from) : MemberLookup{};
    if (!relay_sender) {
        if (!client.control_bucket.take(1.0, static_cast<double>(settings_.control_per_s),
                                        static_cast<double>(settings_.control_burst), now_ms)) {
            ++counters_.rate_limited;
            return;
        }
    }

    const size_t first_reply = out.size();
    // A handler drops a malformed datagram without a reply and counts it by
    // type; what was done above (the record, the token) stays done.
    switch (*type) {
        case MessageType::HostRoom:
            on_host_room(from, bytes, now_ms, out);
            break;
        case MessageType::JoinRoom:
            on_join_room(from, bytes, now_ms, out);
            break;
        case MessageType::LeaveRoom:
            on_leave_room(from, bytes);
            break;
        case MessageType::ListRooms:
            on_list_rooms(from, bytes, now_ms, out);
            break;
        case MessageType::RelaySend:
            on_relay_send(from, bytes, now_ms, out, relay_sender);
            break;
        case MessageType::StatusRequest:
            out.push_back(OutgoingDatagram{from, encode_status_reply(status_text(now_ms))});
            break;
        default:
            // Server-to-client types and the unassigned 10: the token is spent.
            break;
    }
    // Room lists and status reports are charged whatever their size, as they
    // always were; any other reply only when it is larger than its request.
    const bool always_charged = *type == MessageType::ListRooms || *type == MessageType::StatusRequest;
    charge_replies(from, always_charged ? 0 : bytes.size(), first_reply, now_ms, out);
}

void Server::charge_replies(const Endpoint& from, size_t request_bytes, size_t first, uint64_t now_ms,
                            std::vector<OutgoingDatagram>& out) {
    // The source may be forged: a reply to it larger than the request would
    // amplify what a forger sends towards a victim, so it must fit the reply
    // budget or it is not sent. What goes to other endpoints (the host told of
    // a join, relayed data) is bounded by the rooms and the relay limits.
    auto kept = out.begin() + static_cast<std::ptrdiff_t>(first);
    for (auto it = kept; it != out.end(); ++it) {
        const bool charged = it->to == from && it->bytes.size() > request_bytes;
        if (charged && !charge_reply(from, it->bytes.size(), now_ms)) continue;
        if (kept != it) *kept = std::move(*it);
        ++kept;
    }
    out.erase(kept, out.end());
}

void Server::log_event(const std::string& text, const Endpoint* from) {
    if (!log_sink_) {
        return;
    }
    if (applying_expiry_ && expiry_logs_) {
        // Kept, to be written in the rule's order once every due room is known.
        expiry_lines_.push_back(ExpiryLine{expiry_list_, expiry_code_, static_cast<uint32_t>(expiry_lines_.size()), text, false});
        return;
    }
    if (from != nullptr && settings_.log_ips) {
        log_sink_(text + " [" + address_to_text(from->address) + "]");
    } else {
        log_sink_(text);
    }
}

int64_t Server::wall_seconds() const { return wall_clock_ ? wall_clock_() : 0; }

bool Server::charge_reply(const Endpoint& to, size_t bytes, uint64_t now_ms) {
    // One second's worth of bytes is each burst; 28 bytes of IP/UDP overhead per reply.
    const double cost = static_cast<double>(bytes) + IP_UDP_HEADER_BYTES;
    const bool per_prefix = settings_.reply_prefix_kbps > 0;
    // The /24 first: a reply refused there must not use up the budget of everyone else.
    if (per_prefix && !reply_prefixes_.take(to.address, cost, static_cast<double>(settings_.reply_prefix_kbps) * 1024.0,
                                           now_ms)) {
        ++counters_.rate_limited;
        return false;
    }
    if (settings_.reply_total_kbps > 0) {
        const double rate = static_cast<double>(settings_.reply_total_kbps) * 1024.0;
        if (!reply_bucket_.take(cost, rate, rate, now_ms)) {
            if (per_prefix) reply_prefixes_.give_back(to.address, cost);
            ++counters_.rate_limited;
            return false;
        }
    }
    return true;
}

}  // namespace quorvane
