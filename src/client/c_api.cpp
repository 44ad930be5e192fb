// The C API: argument checks, the sized structs, and a thin wrapper over
// GameClient. No C++ exception leaves a qvc_ function.
#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "client/game_client.hpp"
#include "client/password.hpp"
#include "client/socket_link.hpp"
#include "protocol/messages.hpp"
#include "quorvane_client.h"

using quorvane::Endpoint;
using namespace quorvane::client;

// The object behind the handle that qvc_create allocates and qvc_destroy deletes. The protocol
// work is in `machine`; the other fields are a one-entry password cache and a link to the socket
// layer.
struct qvc_client {
    GameClient machine;
    // The last password hashed for this client: a host updates its room
    // often, and the derivation is slow on purpose.
    std::string password_text;
    // Belongs to password_text: hash_for replaces the two together, and a hit on the text returns
    // this value.
    uint64_t password_hash = 0;
    // The socket layer's socket that last pumped this client, if it is open.
    qvc_socket* socket = nullptr;
    explicit qvc_client(const ClientConfig& c) : machine(c) {}
};

namespace quorvane::client {

// Other sources reach the link through these two functions because the struct is defined in this
// one. They only read and store the pointer; neither opens nor closes a socket.
qvc_socket* linked_socket(const qvc_client* client) { return client->socket; }
void set_linked_socket(qvc_client* client, qvc_socket* socket) { client->socket = socket; }

}  // namespace quorvane::client

namespace {

// The sizes of the structs in version 1.0. A game built against 1.0 passes
// these; later minor versions only add fields at the end, so these numbers
// stay as they are when sizeof grows.
constexpr uint32_t CONFIG_SIZE_1_0 = sizeof(qvc_config);
constexpr uint32_t ROOM_SETTINGS_SIZE_1_0 = sizeof(qvc_room_settings);
constexpr uint32_t EVENT_SIZE_1_0 = sizeof(qvc_event);
constexpr uint32_t ROOM_ENTRY_SIZE_1_0 = sizeof(qvc_room_entry);
constexpr uint32_t MESSAGE_INFO_SIZE_1_0 = sizeof(qvc_message_info);
constexpr uint32_t LINK_STATS_SIZE_1_0 = sizeof(qvc_link_stats);
constexpr uint32_t CLIENT_STATS_SIZE_1_0 = sizeof(qvc_client_stats);
constexpr uint32_t SIMULATOR_SIZE_1_0 = sizeof(qvc_simulator);

template <typename T>
bool sized(const T* s, uint32_t minimum) {
    // The null test must come first, as the size is read through the pointer. A size above the
    // minimum passes too, so a caller built with a longer struct is accepted.
    return s != nullptr && s->size >= minimum;
}

// Writes `full` into the caller's struct, at most as much as its size says.
template <typename T>
void write_sized(T* out, T full) {
    // The caller's size is read before the copy and put into `full`, whose own size is still 0.
    // Without that the memcpy would wipe the field, and the next call with the same struct would
    // fail in sized().
    const uint32_t size = out->size;
    full.size = size;
    // If the caller's struct is longer than T, the bytes past sizeof(T) are left as they were; if
    // it is shorter, the fields at its end are dropped.
    std::memcpy(out, &full, std::min<size_t>(size, sizeof(T)));
}

// Runs f, turning any exception into `fallback` (the only one expected is
// std::bad_alloc).
template <typename R, typename F>
R guarded(R fallback, F&& f) noexcept {
    try {
        // Exceptions must stop here because the callers are C functions. What f changed before it
        // threw is not undone by this wrapper.
        return f();
    } catch (...) {
        return fallback;
    }
}

Endpoint to_endpoint(qvc_endpoint e) { return Endpoint{e.address, e.port}; }
qvc_endpoint from_endpoint(const Endpoint& e) { return qvc_endpoint{e.address, e.port}; }

// Cuts the text to the array and always ends it with a NUL: with a capacity of 8, a 12-byte text
// keeps its first 7 bytes. The cut counts bytes, so it can fall inside a UTF-8 character.
// `capacity` must be at least 1, or the subtraction wraps round.
void copy_text(char* out, size_t capacity, const std::string& text) {
    const size_t n = std::min(text.size(), capacity - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

bool within(uint32_t value, uint32_t low, uint32_t high) { return value >= low && value <= high; }

// Turns the caller's struct into the machine's configuration, or gives nothing if a single value
// is out of range: values are refused, not clamped, so a caller never runs with settings it did
// not ask for.
std::optional<ClientConfig> to_config(const qvc_config& in) {
    // qvc_config_init leaves the server at zero, so a config that was only initialised is refused
    // here until the game fills in address and port.
    if (in.server.address == 0 || in.server.port == 0) return std::nullopt;
    // Both ends of each range are allowed. The keep-alive rule below ties two of the values
    // together: with a peer timeout of 10000 ms a keep-alive of 5000 ms passes, while 5001 ms
    // gives 10002 and is refused.
    const bool ok = within(in.server_keepalive_ms, 100, 59000) && within(in.path_keepalive_ms, 100, 3600000) &&
                    within(in.punch_window_ms, 100, 60000) && within(in.relay_kbps, 1, 1u << 20) &&
                    within(in.relay_burst_kb, 1, 1u << 20) && within(in.relay_packets_per_s, 1, 1u << 20) &&
                    within(in.relay_max_packet, 64, 65507) && within(in.event_queue, 4, 1u << 20) &&
                    within(in.receive_queue_bytes, 1u << 16, 1u << 30) &&
                    within(in.send_queue_bytes, 1u << 16, 1u << 30) && within(in.peer_timeout_ms, 100, 3600000) &&
                    within(in.peer_keepalive_ms, 10, 3600000) && within(in.max_datagram, 256, 65507);
    // A player that has nothing to send is kept alive by its keep-alives
    // alone: at least two must fit in the time after which it is taken as gone.
    if (!ok || uint64_t{in.peer_keepalive_ms} * 2 > in.peer_timeout_ms) return std::nullopt;
    ClientConfig c;
    c.server = to_endpoint(in.server);
    c.game_version = in.game_version;
    c.server_keepalive_ms = in.server_keepalive_ms;
    c.path_keepalive_ms = in.path_keepalive_ms;
    c.punch_window_ms = in.punch_window_ms;
    c.relay.kbps = in.relay_kbps;
    c.relay.burst_kb = in.relay_burst_kb;
    c.relay.packets_per_s = in.relay_packets_per_s;
    c.relay.max_packet = in.relay_max_packet;
    c.event_queue = in.event_queue;
    c.receive_queue_bytes = in.receive_queue_bytes;
    c.send_queue_bytes = in.send_queue_bytes;
    c.peer_timeout_ms = in.peer_timeout_ms;
    c.peer_keepalive_ms = in.peer_keepalive_ms;
    c.max_datagram = in.max_datagram;
    // One channel with an unknown kind refuses the whole config. The test takes QVC_KIND_SEQUENCED
    // as the highest kind, so a kind added above it needs this bound raised.
    for (size_t i = 0; i < MAX_CHANNELS; ++i) {
        if (in.channel_kind[i] > QVC_KIND_SEQUENCED) return std::nullopt;
        c.channel_kind[i] = in.channel_kind[i];
    }
    return c;
}

// The wire's hash of a password given as text; nothing when it cannot be had.
std::optional<uint64_t> hash_for(qvc_client* client, const char* password) {
    // A null password is treated as an empty one; building a string_view straight from a null
    // pointer would be undefined.
    const std::string_view text = password ? std::string_view(password) : std::string_view();
    // Zero is the value for no password, and qvc_host clears the 0x02 flag when it sees it. An
    // empty optional means something else: the hash could not be computed.
    if (text.empty()) return 0;
    // Only the last password is remembered, so a host that alternates between two passwords pays
    // for the derivation each time.
    if (text == client->password_text) return client->password_hash;
    const auto hash = password_hash(text);
    if (!hash) return std::nullopt;
    // The new string is built before either field changes, so a failed allocation leaves the old
    // text and hash still matching.
    client->password_text = std::string(text);
    client->password_hash = *hash;
    return hash;
}

// Null counts as no password and passes. The limit is in bytes, not characters, so a password with
// accented letters reaches it sooner.
bool password_ok(const char* password) {
    return !password || std::strlen(password) <= PASSWORD_MAX_BYTES;
}

// The enums are handed over as plain numbers, so renumbering them in the C++ code changes what
// games see. `size` stays 0 here; write_sized puts the caller's value in.
qvc_event to_c_event(const Event& e) {
    qvc_event out{};
    out.type = static_cast<int>(e.type);
    out.error = e.error;
    out.refusal = e.refusal;
    out.request = e.request;
    out.path = static_cast<int>(e.path);
    out.reason = e.reason;
    out.slot = e.slot;
    out.endpoint = from_endpoint(e.endpoint);
    out.room_id = e.room_id;
    out.count = e.count;
    copy_text(out.room_code, sizeof out.room_code, e.room_code);
    copy_text(out.region, sizeof out.region, e.region);
    return out;
}

}  // namespace

extern "C" {

uint32_t qvc_version(void) { return QVC_VERSION; }

// Written out by hand, not derived from QVC_VERSION, so a version change has to touch both.
const char* qvc_version_text(void) { return "1.0.0"; }

// Returns string literals: the caller must not free them, and they stay valid for the whole run.
// An unlisted number gets a text too, never null, so the result can go straight into a log call.
const char* qvc_error_text(int error) {
    switch (error) {
        case QVC_OK: return "ok";
        case QVC_ERR_BAD_ARGUMENT: return "bad argument";
        case QVC_ERR_NO_MEMORY: return "out of memory";
        case QVC_ERR_NOTHING: return "nothing waiting";
        case QVC_ERR_TRUNCATED: return "message cut to the buffer";
        case QVC_ERR_BUFFER_TOO_SMALL: return "buffer too small";
        case QVC_ERR_NOT_IN_ROOM: return "not in a room";
        case QVC_ERR_NO_SUCH_PLAYER: return "no such player";
        case QVC_ERR_TOO_LARGE: return "message too large";
        case QVC_ERR_THROTTLED: return "relay throttled";
        case QVC_ERR_QUEUE_FULL: return "send queue full";
        case QVC_ERR_NO_ANSWER: return "no answer from the server";
        case QVC_ERR_ROOM_GONE: return "the room is gone";
        case QVC_ERR_REFUSED: return "refused by the server";
        case QVC_ERR_RESOLVE: return "name not resolved";
        case QVC_ERR_SOCKET: return "socket error";
        case QVC_ERR_BUSY: return "a request of that kind is under way";
        case QVC_ERR_UNSUPPORTED: return "not supported";
        default: return "unknown error";
    }
}

// Works like qvc_error_text, but for the refusal number of an event. A new refusal code needs its
// own case here, or players see the general text at the end.
const char* qvc_refusal_text(int refusal) {
    switch (refusal) {
        case QVC_REFUSAL_NONE: return "not refused";
        case QVC_REFUSAL_ROOM_NOT_FOUND: return "room not found";
        case QVC_REFUSAL_WRONG_PASSWORD: return "wrong password";
        case QVC_REFUSAL_ROOM_FULL: return "room full";
        case QVC_REFUSAL_ROOM_CLOSED: return "room closed";
        case QVC_REFUSAL_VERSION_MISMATCH: return "game version mismatch";
        case QVC_REFUSAL_TOO_MANY_ATTEMPTS: return "too many join attempts, wait a little";
        case QVC_REFUSAL_SERVER_FULL: return "server full";
        case QVC_REFUSAL_ADDRESS_LIMIT: return "too many rooms or players from this address";
        default: return "refused for a reason this library does not know";
    }
}

void qvc_config_init(qvc_config* config) {
    if (!config) return;
    // The defaults come from a default-constructed ClientConfig, so they are kept in one place. A
    // field added to the config has to be copied here and in to_config, or it stays zero for the
    // caller or is ignored.
    const ClientConfig d;
    qvc_config c{};
    c.size = sizeof(qvc_config);
    c.server_keepalive_ms = d.server_keepalive_ms;
    c.path_keepalive_ms = d.path_keepalive_ms;
    c.punch_window_ms = d.punch_window_ms;
    c.relay_kbps = d.relay.kbps;
    c.relay_burst_kb = d.relay.burst_kb;
    c.relay_packets_per_s = d.relay.packets_per_s;
    c.relay_max_packet = d.relay.max_packet;
    c.event_queue = d.event_queue;
    c.receive_queue_bytes = d.receive_queue_bytes;
    c.send_queue_bytes = d.send_queue_bytes;
    c.peer_timeout_ms = d.peer_timeout_ms;
    c.peer_keepalive_ms = d.peer_keepalive_ms;
    c.max_datagram = d.max_datagram;
    for (size_t i = 0; i < MAX_CHANNELS; ++i) c.channel_kind[i] = d.channel_kind[i];
    *config = c;
}

void qvc_room_settings_init(qvc_room_settings* settings) {
    if (!settings) return;
    qvc_room_settings s{};
    s.size = sizeof(qvc_room_settings);
    // Sets bits 0x01 and 0x04. Bit 0x02 is left out because qvc_host works it out from the
    // password whatever the caller puts there.
    s.flags = 0x05;
    s.player_count = 1;
    s.max_players = 8;
    *settings = s;
}

void qvc_event_init(qvc_event* event) {
    if (!event) return;
    *event = qvc_event{};
    // Must follow the assignment above, which zeroes the whole struct; with a size of 0
    // qvc_next_event would refuse it.
    event->size = sizeof(qvc_event);
}

// Null, an empty password and a failed derivation all give 0, so a 0 for a password that is not
// empty means the hash could not be computed.
uint64_t qvc_password_hash(const char* password) {
    if (!password || !*password) return 0;
    return guarded<uint64_t>(0, [&] { return password_hash(password).value_or(0); });
}

// Null stands for a missing or too short config, a value out of range and a lack of memory alike.
// The caller owns the result and gives it back with qvc_destroy.
qvc_client* qvc_create(const qvc_config* config) {
    if (!sized(config, CONFIG_SIZE_1_0)) return nullptr;
    return guarded<qvc_client*>(nullptr, [&]() -> qvc_client* {
        const auto c = to_config(*config);
        if (!c) return nullptr;
        return new qvc_client(*c);
    });
}

void qvc_destroy(qvc_client* client) {
    if (!client) return;
    // A client with no linked socket is simply deleted: no goodbyes are sent for it here.
    if (qvc_socket* socket = client->socket) {
        // In a room: the goodbyes that qvc_leave sends, once, through the
        // socket that pumped this client, without waiting for anything; the
        // others report the player left rather than timed out.
        try {
            for (const Outgoing& d : client->machine.farewell()) send_now(socket, d.to, d.bytes, d.ttl);
        } catch (...) {
        }
        // Runs even if a goodbye threw, since the catch above swallows the exception; the delete
        // is then reached as well, so the client is not leaked.
        forget_client(socket);
    }
    delete client;
}

int qvc_set_private_endpoints(qvc_client* client, const qvc_endpoint* list, size_t count) {
    // A null list is accepted with a count of 0, which sets an empty list.
    if (!client || (!list && count > 0)) return QVC_ERR_BAD_ARGUMENT;
    return guarded<int>(QVC_ERR_NO_MEMORY, [&]() -> int {
        std::vector<Endpoint> endpoints;
        // Entries past MAX_ENDPOINTS are dropped without an error: the call still returns QVC_OK,
        // so the caller should put its most useful addresses first.
        for (size_t i = 0; i < count && i < quorvane::MAX_ENDPOINTS; ++i) endpoints.push_back(to_endpoint(list[i]));
        client->machine.set_private_endpoints(std::move(endpoints));
        return QVC_OK;
    });
}

int qvc_host(qvc_client* client, const qvc_room_settings* settings, uint64_t now_ms) {
    if (!client || !sized(settings, ROOM_SETTINGS_SIZE_1_0)) return QVC_ERR_BAD_ARGUMENT;
    const qvc_room_settings& s = *settings;
    // Rooms hold 2 to 16 players, and the count may equal the maximum but not pass it. Flags
    // outside the low three bits are refused, 0x08 for example, and a null `houses` is accepted
    // only when house_count is 0.
    if (s.max_players < 2 || s.max_players > 16 || s.player_count > s.max_players || s.mode > 2 ||
        (s.flags & ~0x07) != 0 || s.house_count > quorvane::HOUSES_CAP || (s.house_count && !s.houses) || !password_ok(s.password)) {
        return QVC_ERR_BAD_ARGUMENT;
    }
    return guarded<int>(QVC_ERR_NO_MEMORY, [&]() -> int {
        const auto hash = hash_for(client, s.password);
        if (!hash) return QVC_ERR_NO_MEMORY;
        RoomSettings r;
        // The caller's 0x02 bit is ignored and set from the hash instead, so flag and password
        // cannot disagree: 0x05 with a password becomes 0x07, and 0x07 without one becomes 0x05.
        r.flags = static_cast<uint8_t>((s.flags & ~0x02) | (*hash != 0 ? 0x02 : 0));
        r.mode = s.mode;
        r.player_count = s.player_count;
        r.max_players = s.max_players;
        r.password_hash = *hash;
        // This text and the three below may be null in the C struct; a std::string built from a
        // null pointer would be undefined, so null becomes empty.
        r.password = s.password ? s.password : "";
        r.title = s.title ? s.title : "";
        r.map = s.map ? s.map : "";
        r.details = s.details ? s.details : "";
        if (s.house_count) r.houses.assign(s.houses, s.houses + s.house_count);
        return client->machine.host(r, now_ms);
    });
}

int qvc_join(qvc_client* client, const char* join_code, const char* password, uint64_t now_ms) {
    // The join code is required, while a null password means joining without one. The length is
    // checked before hash_for, so an overlong password never costs a derivation.
    if (!client || !join_code || !password_ok(password)) return QVC_ERR_BAD_ARGUMENT;
    return guarded<int>(QVC_ERR_NO_MEMORY, [&]() -> int {
        const auto hash = hash_for(client, password);
        if (!hash) return QVC_ERR_NO_MEMORY;
        return client->machine.join(join_code, *hash, now_ms, password ? password : "");
    });
}

int qvc_leave(qvc_client* client, uint64_t now_ms) {
    if (!client) return QVC_ERR_BAD_ARGUMENT;
    // The machine's own result code is passed through unchanged; only an exception becomes
    // QVC_ERR_NO_MEMORY. The two functions below work the same way.
    return guarded<int>(QVC_ERR_NO_MEMORY, [&]() -> int { return client->machine.leave(now_ms); });
}

int qvc_reannounce(qvc_client* client, uint64_t now_ms) {
    if (!client) return QVC_ERR_BAD_ARGUMENT;
    return guarded<int>(QVC_ERR_NO_MEMORY, [&]() -> int { return client->machine.reannounce(now_ms); });
}

int qvc_list_rooms(qvc_client* client, uint16_t start, uint64_t now_ms) {
    if (!client) return QVC_ERR_BAD_ARGUMENT;
    return guarded<int>(QVC_ERR_NO_MEMORY, [&]() -> int { return client->machine.list_rooms(start, now_ms); });
}

// The returned size is the bound for the index of qvc_room_list_entry. total_rooms is a separate
// figure taken from the list, so it must not be used as the loop limit; a null client gives 0 for
// both.
size_t qvc_room_list_size(const qvc_client* client, uint16_t* total_rooms) {
    if (total_rooms) *total_rooms = client ? client->machine.room_list().total_rooms : 0;
    return client ? client->machine.room_list().rooms.size() : 0;
}

int qvc_room_list_entry(const qvc_client* client, size_t index, qvc_room_entry* entry) {
    if (!client || !sized(entry, ROOM_ENTRY_SIZE_1_0)) return QVC_ERR_BAD_ARGUMENT;
    const auto& list = client->machine.room_list();
    // The list is read afresh on each call, so an index is good only for the list held at that
    // moment; one past its end is a bad argument, not QVC_ERR_NOTHING.
    if (index >= list.rooms.size()) return QVC_ERR_BAD_ARGUMENT;
    const auto& r = list.rooms[index];
    qvc_room_entry out{};
    copy_text(out.room_code, sizeof out.room_code, r.room_code);
    copy_text(out.title, sizeof out.title, r.title);
    copy_text(out.map, sizeof out.map, r.map);
    copy_text(out.details, sizeof out.details, r.details);
    out.mode = r.mode;
    out.player_count = r.player_count;
    out.max_players = r.max_players;
    out.flags = r.flags;
    out.game_version = r.game_version;
    write_sized(entry, out);
    return QVC_OK;
}

int qvc_receive(qvc_client* client, qvc_endpoint from, const uint8_t* data, size_t size, uint64_t now_ms) {
    if (!client || (!data && size > 0)) return QVC_ERR_BAD_ARGUMENT;
    return guarded<int>(QVC_ERR_NO_MEMORY, [&]() -> int {
        // QVC_OK says only that the bytes were handed to the machine, not that they were accepted.
        // An empty datagram may come with a null pointer.
        client->machine.receive(to_endpoint(from), std::span<const uint8_t>(data, size), now_ms);
        return QVC_OK;
    });
}

uint64_t qvc_poll(qvc_client* client, uint64_t now_ms) {
    if (!client) return now_ms;
    // An exception gives back now_ms, as a null client does, so the caller cannot tell a failure
    // from the value alone.
    return guarded<uint64_t>(now_ms, [&] { return client->machine.poll(now_ms); });
}

// Hands out the oldest waiting datagram. With a buffer of 512 bytes and a datagram of 1200, `size`
// becomes 1200, the result is QVC_ERR_BUFFER_TOO_SMALL and the datagram stays queued, so a second
// call with a larger buffer gets it whole.
int qvc_next_datagram(qvc_client* client, qvc_endpoint* to, uint8_t* buffer, size_t capacity, size_t* size,
                      int* ttl) {
    if (!client || !to || !size || (!buffer && capacity > 0)) return QVC_ERR_BAD_ARGUMENT;
    auto& queue = client->machine.wire();
    if (queue.empty()) return QVC_ERR_NOTHING;
    const Outgoing& d = queue.front();
    *size = d.bytes.size();
    if (d.bytes.size() > capacity) return QVC_ERR_BUFFER_TOO_SMALL;
    std::memcpy(buffer, d.bytes.data(), d.bytes.size());
    *to = from_endpoint(d.to);
    if (ttl) *ttl = d.ttl;
    // Must come last: `d` refers to the front element, which this removes.
    queue.pop_front();
    return QVC_OK;
}

// Meant to be called until it returns QVC_ERR_NOTHING. The struct keeps its size, so one
// qvc_event_init serves the whole loop.
int qvc_next_event(qvc_client* client, qvc_event* event) {
    if (!client || !sized(event, EVENT_SIZE_1_0)) return QVC_ERR_BAD_ARGUMENT;
    auto& queue = client->machine.events;
    if (queue.empty()) return QVC_ERR_NOTHING;
    write_sized(event, to_c_event(queue.front()));
    queue.pop_front();
    return QVC_OK;
}

int qvc_send(qvc_client* client, uint8_t to_slot, uint8_t channel, const uint8_t* data, size_t size,
             uint64_t now_ms) {
    // Only the channel number is checked here; the slot and the message size are left to the
    // machine, whose code is returned. A size of 0 is let through, with or without a pointer.
    if (!client || (!data && size > 0) || channel >= QVC_MAX_CHANNELS) return QVC_ERR_BAD_ARGUMENT;
    return guarded<int>(QVC_ERR_NO_MEMORY,
                   [&]() -> int { return client->machine.send(to_slot, channel, std::span<const uint8_t>(data, size), now_ms); });
}

// Unlike qvc_next_datagram, this removes a message that does not fit: with a 100-byte buffer and a
// 300-byte message the first 100 bytes are copied, message_size says 300, the result is
// QVC_ERR_TRUNCATED and the rest is lost. qvc_peek_message_size gives the size beforehand.
int qvc_recv(qvc_client* client, qvc_message_info* info, uint8_t* buffer, size_t capacity) {
    if (!client || !sized(info, MESSAGE_INFO_SIZE_1_0) || (!buffer && capacity > 0)) return QVC_ERR_BAD_ARGUMENT;
    auto& queue = client->machine.game_data;
    if (queue.empty()) return QVC_ERR_NOTHING;
    const GameDatagram& m = queue.front();
    const size_t n = std::min(m.payload.size(), capacity);
    // `buffer` may be null when capacity is 0, and memcpy must not be given a null pointer.
    if (n) std::memcpy(buffer, m.payload.data(), n);
    qvc_message_info out{};
    out.from_slot = m.from_slot;
    out.channel = m.channel;
    out.path = static_cast<int>(m.path);
    out.message_size = m.payload.size();
    write_sized(info, out);
    // Worked out before the pop, because `m` refers to the element that the pop removes.
    const bool cut = m.payload.size() > capacity;
    queue.pop_front();
    return cut ? QVC_ERR_TRUNCATED : QVC_OK;
}

// An empty queue and an empty message at its front both give 0; qvc_recv tells them apart, as only
// the first returns QVC_ERR_NOTHING.
size_t qvc_peek_message_size(const qvc_client* client) {
    if (!client || client->machine.game_data.empty()) return 0;
    return client->machine.game_data.front().payload.size();
}

int qvc_path_to(const qvc_client* client, uint8_t slot, qvc_endpoint* endpoint) {
    if (!client) return QVC_ERR_BAD_ARGUMENT;
    if (!client->machine.in_room()) return QVC_ERR_NOT_IN_ROOM;
    // The figures are not used for their values: their absence is how an unknown slot is
    // recognised before the path is asked for.
    const auto figures = client->machine.link_figures(slot);
    if (!figures) return QVC_ERR_NO_SUCH_PLAYER;
    Endpoint e;
    const Path p = client->machine.path_to(slot, &e);
    // The endpoint is filled in only for a direct path and is zeroed for the others, so a caller
    // never keeps an old address from an earlier call.
    if (endpoint) *endpoint = from_endpoint(p == Path::direct ? e : Endpoint{});
    return static_cast<int>(p);
}

int qvc_my_slot(const qvc_client* client) {
    if (!client) return QVC_ERR_BAD_ARGUMENT;
    if (!client->machine.in_room()) return QVC_ERR_NOT_IN_ROOM;
    return client->machine.my_slot();
}

int qvc_link_stats_get(const qvc_client* client, uint8_t slot, qvc_link_stats* stats) {
    if (!client || !sized(stats, LINK_STATS_SIZE_1_0)) return QVC_ERR_BAD_ARGUMENT;
    // Being outside a room is reported before the slot is looked at, so QVC_ERR_NO_SUCH_PLAYER
    // always means that a room exists but has no such player.
    if (!client->machine.in_room()) return QVC_ERR_NOT_IN_ROOM;
    const auto figures = client->machine.link_figures(slot);
    if (!figures) return QVC_ERR_NO_SUCH_PLAYER;
    qvc_link_stats out{};
    out.path = static_cast<int>(figures->path);
    const LinkStats& l = figures->link;
    out.rtt_ms = l.rtt_ms;
    out.rtt_var_ms = l.rtt_var_ms;
    out.jitter_ms = l.jitter_ms;
    out.loss_out_permille = l.loss_out_permille;
    out.loss_in_permille = l.loss_in_permille;
    out.bytes_out_per_s = l.bytes_out_per_s;
    out.bytes_in_per_s = l.bytes_in_per_s;
    // Adds two queues: the bytes waiting in the link itself and those the machine still holds for
    // this slot. Either one alone would show too small a backlog.
    out.bytes_queued = l.bytes_queued + client->machine.outgoing.queued(slot);
    out.datagrams_sent = figures->datagrams_sent;
    out.datagrams_received = figures->datagrams_received;
    out.throttled = figures->throttled;
    out.dropped_unauthenticated = figures->dropped_unauthenticated;
    out.dropped_replayed = figures->dropped_replayed;
    write_sized(stats, out);
    return QVC_OK;
}

int qvc_client_stats_get(const qvc_client* client, qvc_client_stats* stats) {
    if (!client || !sized(stats, CLIENT_STATS_SIZE_1_0)) return QVC_ERR_BAD_ARGUMENT;
    qvc_client_stats out{};
    out.events_dropped = client->machine.events.dropped();
    out.messages_dropped = client->machine.game_data.dropped();
    out.malformed = client->machine.malformed();
    out.from_strangers = client->machine.from_strangers();
    write_sized(stats, out);
    return QVC_OK;
}

int qvc_set_simulator(qvc_client* client, const qvc_simulator* settings) {
    if (!client) return QVC_ERR_BAD_ARGUMENT;
    // Null is a valid request here, to turn the simulator off, so it has to be handled before
    // sized(), which refuses null.
    if (!settings) {
        client->machine.set_simulator(nullptr);
        return QVC_OK;
    }
    if (!sized(settings, SIMULATOR_SIZE_1_0)) return QVC_ERR_BAD_ARGUMENT;
    const qvc_simulator& in = *settings;
    // Shares of a thousand, and at most a minute of delay.
    if (in.loss_permille > 1000 || in.duplicate_permille > 1000 || in.reorder_permille > 1000 ||
        in.latency_ms > 60000 || in.jitter_ms > 60000) {
        return QVC_ERR_BAD_ARGUMENT;
    }
    return guarded<int>(QVC_ERR_NO_MEMORY, [&]() -> int {
        SimulatorSettings s;
        // Shares are in thousandths: 25 means 2.5 percent, and 1000 means every datagram.
        s.loss_permille = in.loss_permille;
        s.latency_ms = in.latency_ms;
        s.jitter_ms = in.jitter_ms;
        s.duplicate_permille = in.duplicate_permille;
        s.reorder_permille = in.reorder_permille;
        s.bandwidth_kbps = in.bandwidth_kbps;
        s.seed = in.seed;
        client->machine.set_simulator(&s);
        return QVC_OK;
    });
}

}  // extern "C"
