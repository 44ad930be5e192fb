// The C API: a thin wrapper over GameClient.
#include <algorithm>
#include <cstring>
#include <new>

#include "client/game_client.hpp"
#include "quorvane_client.h"

using quorvane::Endpoint;
using namespace quorvane::client;

struct qvc_client {
    GameClient machine;
    explicit qvc_client(const ClientConfig& c) : machine(c) {}
};

namespace {

Endpoint to_endpoint(qvc_endpoint e) { return Endpoint{e.address, e.port}; }
qvc_endpoint from_endpoint(const Endpoint& e) { return qvc_endpoint{e.address, e.port}; }

void copy_text(char* out, size_t capacity, const std::string& text) {
    const size_t n = std::min(text.size(), capacity - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

std::string text_or_empty(const char* text) { return text ? std::string(text) : std::string(); }

}  // namespace

extern "C" {

const char* qvc_error_text(int code) { return error_text(code); }

qvc_client* qvc_create(const qvc_config* config) {
    if (!config || config->seed == 0 || config->server.address == 0 || config->server.port == 0) return nullptr;
    ClientConfig c;
    c.server = to_endpoint(config->server);
    c.game_version = config->game_version;
    c.seed = config->seed;
    if (config->server_keepalive_ms) c.server_keepalive_ms = config->server_keepalive_ms;
    if (config->path_keepalive_ms) c.path_keepalive_ms = config->path_keepalive_ms;
    if (config->punch_window_ms) c.punch_window_ms = config->punch_window_ms;
    if (config->relay_kbps) c.relay.kbps = config->relay_kbps;
    if (config->relay_burst_kb) c.relay.burst_kb = config->relay_burst_kb;
    if (config->relay_packets_per_s) c.relay.packets_per_s = config->relay_packets_per_s;
    if (config->relay_max_packet) c.relay.max_packet = config->relay_max_packet;
    return new (std::nothrow) qvc_client(c);
}

void qvc_destroy(qvc_client* client) { delete client; }

void qvc_set_private_endpoints(qvc_client* client, const qvc_endpoint* list, size_t count) {
    std::vector<Endpoint> endpoints;
    for (size_t i = 0; list && i < count; ++i) endpoints.push_back(to_endpoint(list[i]));
    client->machine.set_private_endpoints(std::move(endpoints));
}

int qvc_host(qvc_client* client, const qvc_room_settings* settings, uint64_t now_ms) {
    if (!client || !settings || settings->house_count > 8 || (settings->house_count && !settings->houses)) {
        return QVC_ERR_BAD_ARGUMENT;
    }
    RoomSettings s;
    s.flags = settings->flags;
    s.mode = settings->mode;
    s.player_count = settings->player_count;
    s.max_players = settings->max_players;
    s.password_hash = settings->password_hash;
    s.title = text_or_empty(settings->title);
    s.map = text_or_empty(settings->map);
    s.details = text_or_empty(settings->details);
    if (settings->house_count) s.houses.assign(settings->houses, settings->houses + settings->house_count);
    return client->machine.host(s, now_ms);
}

int qvc_join(qvc_client* client, const char* join_code, uint64_t password_hash, uint64_t now_ms) {
    if (!client || !join_code) return QVC_ERR_BAD_ARGUMENT;
    return client->machine.join(join_code, password_hash, now_ms);
}

int qvc_leave(qvc_client* client, uint64_t now_ms) { return client->machine.leave(now_ms); }

int qvc_list_rooms(qvc_client* client, uint16_t start, uint64_t now_ms) {
    return client->machine.list_rooms(start, now_ms);
}

size_t qvc_room_list_size(const qvc_client* client, uint16_t* total_rooms) {
    const auto& list = client->machine.room_list();
    if (total_rooms) *total_rooms = list.total_rooms;
    return list.rooms.size();
}

int qvc_room_list_entry(const qvc_client* client, size_t index, qvc_room_entry* entry) {
    const auto& list = client->machine.room_list();
    if (!entry || index >= list.rooms.size()) return QVC_ERR_BAD_ARGUMENT;
    const auto& r = list.rooms[index];
    copy_text(entry->room_code, sizeof entry->room_code, r.room_code);
    copy_text(entry->title, sizeof entry->title, r.title);
    copy_text(entry->map, sizeof entry->map, r.map);
    copy_text(entry->details, sizeof entry->details, r.details);
    entry->mode = r.mode;
    entry->player_count = r.player_count;
    entry->max_players = r.max_players;
    entry->flags = r.flags;
    entry->game_version = r.game_version;
    return QVC_OK;
}

void qvc_receive(qvc_client* client, qvc_endpoint from, const uint8_t* data, size_t size, uint64_t now_ms) {
    if (!data && size) return;
    client->machine.receive(to_endpoint(from), std::span<const uint8_t>(data, size), now_ms);
}

uint64_t qvc_poll(qvc_client* client, uint64_t now_ms) { return client->machine.poll(now_ms); }

int qvc_next_datagram(qvc_client* client, qvc_endpoint* to, uint8_t* buffer, size_t capacity, size_t* size,
                      int* ttl) {
    auto& queue = client->machine.outgoing;
    if (queue.empty()) return QVC_ERR_NOTHING;
    const Outgoing& d = queue.front();
    if (size) *size = d.bytes.size();
    if (!buffer || d.bytes.size() > capacity) return QVC_ERR_BUFFER_TOO_SMALL;
    std::memcpy(buffer, d.bytes.data(), d.bytes.size());
    if (to) *to = from_endpoint(d.to);
    if (ttl) *ttl = d.ttl;
    queue.pop_front();
    return QVC_OK;
}

int qvc_next_event(qvc_client* client, qvc_event* event) {
    auto& queue = client->machine.events;
    if (queue.empty()) return QVC_ERR_NOTHING;
    if (!event) return QVC_ERR_BAD_ARGUMENT;
    const Event& e = queue.front();
    event->type = static_cast<int>(e.type);
    event->error = e.error;
    event->path = static_cast<int>(e.path);
    event->slot = e.slot;
    event->endpoint = from_endpoint(e.endpoint);
    event->room_id = e.room_id;
    copy_text(event->room_code, sizeof event->room_code, e.room_code);
    copy_text(event->region, sizeof event->region, e.region);
    queue.pop_front();
    return QVC_OK;
}

int qvc_send(qvc_client* client, uint8_t to_slot, const uint8_t* data, size_t size, uint64_t now_ms) {
    if (!data && size) return QVC_ERR_BAD_ARGUMENT;
    return client->machine.send(to_slot, std::span<const uint8_t>(data, size), now_ms);
}

int qvc_recv(qvc_client* client, uint8_t* from_slot, uint8_t* buffer, size_t capacity, size_t* size, int* path) {
    auto& queue = client->machine.game_data;
    if (queue.empty()) return QVC_ERR_NOTHING;
    const GameDatagram& d = queue.front();
    if (size) *size = d.payload.size();
    if ((!buffer && !d.payload.empty()) || d.payload.size() > capacity) return QVC_ERR_BUFFER_TOO_SMALL;
    if (!d.payload.empty()) std::memcpy(buffer, d.payload.data(), d.payload.size());
    if (from_slot) *from_slot = d.from_slot;
    if (path) *path = static_cast<int>(d.path);
    queue.pop_front();
    return QVC_OK;
}

int qvc_path_to(const qvc_client* client, uint8_t slot, qvc_endpoint* endpoint) {
    Endpoint e;
    const Path p = client->machine.path_to(slot, &e);
    if (endpoint) *endpoint = from_endpoint(e);
    return static_cast<int>(p);
}

uint8_t qvc_my_slot(const qvc_client* client) { return client->machine.my_slot(); }

}  // extern "C"
