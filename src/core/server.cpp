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

// Refreshes a client's last_seen_ms; an idle client moves to its new place in
// the idle order. O(log idle) for an idle client, O(1) for a member's.
void touch_client(Server& server, uint32_t address, Client& client, uint64_t now_ms) {
    client.last_seen_ms = now_ms;
    if (client.in_idle_order && client.idle_key != now_ms) {
        server.clients_idle.erase({client.idle_key, address});
        client.idle_key = now_ms;
        server.clients_idle.emplace_hint(server.clients_idle.end(), now_ms, address);
    }
}

// Drops the idle records seen longest ago until at most `limit` remain.
void evict_idle_above(Server& server, size_t limit) {
    while (server.clients_idle.size() > limit) {
        const auto oldest = server.clients_idle.begin();
        server.clients.erase(oldest->second);
        server.clients_idle.erase(oldest);
    }
}

}  // namespace

Server::Server(Settings settings_in, uint64_t seed) : settings(std::move(settings_in)), rng(draw_seed(seed)) {}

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

    Client& client = find_or_create_client(from.address, now_ms);
    touch_client(*this, from.address, client, now_ms);

    // A member's relay traffic has budgets of its own (the relay buckets).
    const bool member_relay =
        *type == MessageType::RelaySend && member_index.find(endpoint_key(from)) != member_index.end();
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

MemberLookup Server::find_member(const Endpoint& e) {
    const auto ref = member_index.find(endpoint_key(e));
    if (ref == member_index.end()) {
        return {};
    }
    const auto room = rooms.find(ref->second.room_code);
    if (room == rooms.end()) {
        return {};
    }
    for (Member& member : room->second.members) {
        if (member.slot == ref->second.slot) {
            return MemberLookup{&room->second, &member};
        }
    }
    return {};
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

Client& Server::find_or_create_client(uint32_t address, uint64_t now_ms) {
    const auto found = clients.find(address);
    if (found != clients.end()) {
        return found->second;
    }
    // Every source address can be forged: the records that hold nothing in the
    // server are bounded, and the one seen longest ago makes way for the new one.
    evict_idle_above(*this, MAX_IDLE_CLIENTS - 1);
    Client& client = clients[address];
    client.last_seen_ms = now_ms;
    client.idle_key = now_ms;
    client.in_idle_order = true;
    clients_idle.emplace_hint(clients_idle.end(), now_ms, address);
    return client;
}

Client* Server::find_client(uint32_t address) {
    const auto found = clients.find(address);
    return found == clients.end() ? nullptr : &found->second;
}

void Server::change_client_counts(uint32_t address, int memberships_delta, int hosted_delta) {
    Client* client = find_client(address);
    if (client == nullptr) {
        return;
    }
    client->memberships = std::max(0, client->memberships + memberships_delta);
    client->hosted_rooms = std::max(0, client->hosted_rooms + hosted_delta);
    const bool idle = client->memberships == 0 && client->hosted_rooms == 0;
    if (idle && !client->in_idle_order) {
        // Not evicted here, even above the bound: callers may still hold the
        // record; the next new address or tick restores the bound.
        client->idle_key = client->last_seen_ms;
        client->in_idle_order = true;
        clients_idle.emplace(client->idle_key, address);
    } else if (!idle && client->in_idle_order) {
        clients_idle.erase({client->idle_key, address});
        client->in_idle_order = false;
    }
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
