#include "core/server.hpp"

#include <algorithm>
#include <chrono>

#include "net/endpoint.hpp"
#include "protocol/framing.hpp"
#include "protocol/messages.hpp"

namespace quorvane {

namespace {

uint64_t draw_seed(uint64_t seed) {
    if (seed != 0) {
        return seed;
    }
    std::random_device device;
    const uint64_t r1 = device();
    const uint64_t r2 = device();
    const auto t = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::high_resolution_clock::now().time_since_epoch())
            .count());
    return ((r1 << 32) | (r2 & 0xFFFFFFFFu)) ^ t;
}

}  // namespace

Server::Server(Settings settings_in, uint64_t seed) : settings(std::move(settings_in)), rng(draw_seed(seed)) {
    rooms.set_limits(expiry_limits(settings));
}

void Server::handle_datagram(const Endpoint& from, std::span<const uint8_t> bytes, uint64_t now_ms,
                             std::vector<OutgoingDatagram>& out) {
    latest_ms = std::max(latest_ms, now_ms);
    if (!has_first_seen) {
        first_seen_ms = now_ms;
        has_first_seen = true;
    }

    const std::optional<MessageType> type = peek_message_type(bytes);
    if (!type) {
        return;
    }
    // Address 0 or port 0 can never be answered; such a source gets no record.
    if (from.address == 0 || from.port == 0) {
        return;
    }

    const Client& client = clients.find_or_create(from.address, now_ms);
    clients.touch(from.address, now_ms);

    // A member's relay traffic has budgets of its own (the relay buckets).
    const bool member_relay =
        *type == MessageType::RelaySend && rooms.member_ref(from) != nullptr;
    if (!member_relay) {
        if (!client.control_bucket.take(1.0, static_cast<double>(settings.control_per_s),
                                        static_cast<double>(settings.control_burst), now_ms)) {
            ++counters.rate_limited;
            return;
        }
    }

    try {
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
                on_relay_send(from, bytes, now_ms, out);
                break;
            case MessageType::StatusRequest: {
                std::vector<uint8_t> reply = encode_status_reply(status_text(now_ms));
                if (charge_reply(reply.size(), now_ms)) {
                    out.push_back(OutgoingDatagram{from, std::move(reply)});
                }
                break;
            }
            default:
                // Server-to-client types and the unassigned 10: the token is spent.
                break;
        }
    } catch (const DecodeError&) {
        // Malformed input is dropped without a reply; steps above stay done.
    }
}

void Server::log_event(const std::string& text, const Endpoint* from) {
    if (!log_sink) {
        return;
    }
    if (from != nullptr && settings.log_ips) {
        log_sink(text + " [" + address_to_text(from->address) + "]");
    } else {
        log_sink(text);
    }
}

int64_t Server::wall_seconds() const {
    if (wall_clock) {
        return wall_clock();
    }
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool Server::charge_reply(size_t bytes, uint64_t now_ms) {
    if (settings.reply_total_kbps <= 0) {
        return true;
    }
    // One second's worth of bytes is the burst; 28 bytes of IP/UDP overhead per reply.
    const double rate = static_cast<double>(settings.reply_total_kbps) * 1024.0;
    if (!reply_bucket.take(static_cast<double>(bytes) + UDP_IP_OVERHEAD, rate, rate, now_ms)) {
        ++counters.rate_limited;
        return false;
    }
    return true;
}

}  // namespace quorvane
