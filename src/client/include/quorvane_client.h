/*
 * quorvane_client.h: the game client's side of the Quorvane server, as a C API.
 *
 * The client is a pure state machine. The game feeds it the datagrams it
 * receives and the time; it hands back the datagrams to send and events. It
 * owns no socket, no clock and no thread: call qvc_poll() from the game loop.
 * An optional thin socket layer (qvc_socket_*) does the sending and receiving
 * for games that have no network layer of their own.
 *
 * Times are milliseconds of a monotonic clock chosen by the caller (any origin).
 * Endpoints are IPv4 in host byte order (10.0.0.1 is 0x0A000001).
 * Every function is safe to call with a client from one thread at a time.
 */
#ifndef QUORVANE_CLIENT_H
#define QUORVANE_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#if defined(QVC_BUILDING_LIBRARY)
#define QVC_API __attribute__((visibility("default")))
#else
#define QVC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qvc_endpoint {
    uint32_t address; /* host byte order */
    uint16_t port;    /* host byte order */
} qvc_endpoint;

/* Error codes. 1 to 8 are the server's refusals, with the server's numbers. */
typedef enum qvc_error {
    QVC_OK = 0,
    QVC_ERR_ROOM_NOT_FOUND = 1,
    QVC_ERR_WRONG_PASSWORD = 2,
    QVC_ERR_ROOM_FULL = 3,
    QVC_ERR_ROOM_CLOSED = 4,
    QVC_ERR_VERSION_MISMATCH = 5,
    QVC_ERR_TOO_MANY_ATTEMPTS = 6,
    QVC_ERR_SERVER_FULL = 7,
    QVC_ERR_ADDRESS_LIMIT = 8,
    QVC_ERR_UNKNOWN_REFUSAL = 9,  /* the server refused with a code this library does not know */
    QVC_ERR_NO_ANSWER = 10,       /* the server did not answer a request, retries included */
    QVC_ERR_NOT_IN_ROOM = 11,
    QVC_ERR_BAD_ARGUMENT = 12,
    QVC_ERR_NO_SUCH_PLAYER = 13,
    QVC_ERR_TOO_LARGE = 14,       /* game datagram over the relay's payload limit */
    QVC_ERR_THROTTLED = 15,       /* the relay would drop this datagram: over the per-link rate */
    QVC_ERR_ROOM_GONE = 16,       /* the room expired or was closed by its host */
    QVC_ERR_NOTHING = 17,         /* no datagram, event or game data waiting */
    QVC_ERR_BUFFER_TOO_SMALL = 18,
    QVC_ERR_SOCKET = 19
} qvc_error;

/* The text of an error code ("room full", ...); never NULL. */
QVC_API const char* qvc_error_text(int code);

typedef enum qvc_path {
    QVC_PATH_NONE = 0,     /* not yet known: punching; game data goes through the relay meanwhile */
    QVC_PATH_DIRECT = 1,   /* straight to the player's endpoint (qvc_event.endpoint) */
    QVC_PATH_RELAY = 2     /* through the server's relay */
} qvc_path;

typedef enum qvc_event_type {
    QVC_EVENT_HOSTED = 1,        /* our room is open (or updated); room_code, room_id, slot 0 */
    QVC_EVENT_JOINED = 2,        /* we joined; room_code, room_id, slot = our slot */
    QVC_EVENT_REFUSED = 3,       /* a host or join request was refused or unanswered; error */
    QVC_EVENT_ROOM_LIST = 4,     /* a page of the room list arrived; see qvc_room_list_entry */
    QVC_EVENT_PLAYER_JOINED = 5, /* slot, endpoint (public) */
    QVC_EVENT_PLAYER_LEFT = 6,   /* slot */
    QVC_EVENT_PATH = 7,          /* the path to a player changed: slot, path, endpoint (direct) */
    QVC_EVENT_THROTTLED = 8,     /* the relay is throttling our datagrams to slot */
    QVC_EVENT_ROOM_GONE = 9,     /* we are in no room any more; error says why */
    QVC_EVENT_SERVER_SILENT = 10,/* the server stopped answering; the client keeps asking */
    QVC_EVENT_SERVER_BACK = 11,  /* the server answers again; endpoint = our public endpoint */
    QVC_EVENT_LEFT = 12          /* we left the room (qvc_leave) */
} qvc_event_type;

typedef struct qvc_event {
    int type;               /* qvc_event_type */
    int error;              /* qvc_error, for REFUSED and ROOM_GONE */
    int path;               /* qvc_path, for PATH */
    uint8_t slot;
    qvc_endpoint endpoint;
    uint64_t room_id;
    char room_code[8];      /* six letters and a NUL, or empty */
    char region[16];        /* the server's region, or empty */
} qvc_event;

typedef struct qvc_config {
    qvc_endpoint server;
    uint32_t game_version;
    uint64_t seed;                 /* random seed for sessions and probe tokens; 0 is refused */
    /* 0 for the defaults given here. */
    uint32_t server_keepalive_ms;  /* 15000: a quarter of the server's 60 s member and host silence limits */
    uint32_t path_keepalive_ms;    /* 15000: below common NAT UDP mapping timeouts */
    uint32_t punch_window_ms;      /* 1500: after this without a two-way answer the relay is used */
    uint32_t relay_kbps;           /* 48: the server's per-link relay rate, KB/s */
    uint32_t relay_burst_kb;       /* 96 */
    uint32_t relay_packets_per_s;  /* 120 */
    uint32_t relay_max_packet;     /* 16384: largest relayed payload, bytes */
} qvc_config;

typedef struct qvc_room_settings {
    uint8_t flags;           /* 0x01 public, 0x02 password, 0x04 open */
    uint8_t mode;            /* 0 versus, 1 coop skirmish, 2 coop campaign */
    uint8_t player_count;
    uint8_t max_players;
    uint64_t password_hash;
    const char* title;       /* UTF-8; cut to 40 bytes on a character boundary */
    const char* map;
    const char* details;
    const uint8_t* houses;   /* one house per player, at most 8; may be NULL */
    size_t house_count;
} qvc_room_settings;

typedef struct qvc_room_entry {
    char room_code[8];
    char title[41];
    char map[41];
    char details[41];
    uint8_t mode;
    uint8_t player_count;    /* the host included */
    uint8_t max_players;
    uint8_t flags;
    uint32_t game_version;
} qvc_room_entry;

typedef struct qvc_client qvc_client;

/* NULL when config is NULL, has no server endpoint, or seed is 0. */
QVC_API qvc_client* qvc_create(const qvc_config* config);
QVC_API void qvc_destroy(qvc_client* client);

/* The local endpoints the client reports to the server (at most 4 kept). */
QVC_API void qvc_set_private_endpoints(qvc_client* client, const qvc_endpoint* list, size_t count);

/* Opens a room, or updates the one we host. Leaves any room we are in first. */
QVC_API int qvc_host(qvc_client* client, const qvc_room_settings* settings, uint64_t now_ms);
/* Joins by the code as typed ("EU-ABCDEF", "abc def"); leaves any room first. */
QVC_API int qvc_join(qvc_client* client, const char* join_code, uint64_t password_hash, uint64_t now_ms);
QVC_API int qvc_leave(qvc_client* client, uint64_t now_ms);
/* Asks for the page of the room list beginning at position start (0 = newest). */
QVC_API int qvc_list_rooms(qvc_client* client, uint16_t start, uint64_t now_ms);
/* The latest page: total rooms, entries on it. */
QVC_API size_t qvc_room_list_size(const qvc_client* client, uint16_t* total_rooms);
QVC_API int qvc_room_list_entry(const qvc_client* client, size_t index, qvc_room_entry* entry);

/* One received datagram (from the server or a player). Anything malformed is dropped. */
QVC_API void qvc_receive(qvc_client* client, qvc_endpoint from, const uint8_t* data, size_t size, uint64_t now_ms);
/* Runs the timers. Returns the time at which it wants to be polled next. */
QVC_API uint64_t qvc_poll(qvc_client* client, uint64_t now_ms);

/* The next datagram to send. QVC_ERR_NOTHING when none; QVC_ERR_BUFFER_TOO_SMALL
 * leaves it queued. ttl is 0 for the system default, else the IP TTL to use. */
QVC_API int qvc_next_datagram(qvc_client* client, qvc_endpoint* to, uint8_t* buffer, size_t capacity,
                              size_t* size, int* ttl);
QVC_API int qvc_next_event(qvc_client* client, qvc_event* event);

/* Game data, whichever path carries it. to_slot 255 sends to every other player. */
QVC_API int qvc_send(qvc_client* client, uint8_t to_slot, const uint8_t* data, size_t size, uint64_t now_ms);
/* The next game datagram received: its sender's slot and the path it came by. */
QVC_API int qvc_recv(qvc_client* client, uint8_t* from_slot, uint8_t* buffer, size_t capacity, size_t* size,
                     int* path);

QVC_API int qvc_path_to(const qvc_client* client, uint8_t slot, qvc_endpoint* endpoint);
QVC_API uint8_t qvc_my_slot(const qvc_client* client);

/* ---- the optional socket layer ---- */
typedef struct qvc_socket qvc_socket;
/* Binds 0.0.0.0 on port (0 = any). NULL on failure (errno tells why). */
QVC_API qvc_socket* qvc_socket_open(uint16_t port);
/* The same on one local address (host byte order), such as 127.0.0.1. */
QVC_API qvc_socket* qvc_socket_open_at(uint32_t address, uint16_t port);
QVC_API void qvc_socket_close(qvc_socket* socket);
QVC_API uint16_t qvc_socket_port(const qvc_socket* socket);
/* The machine's IPv4 addresses (loopback excluded) with the socket's port. */
QVC_API size_t qvc_socket_local_endpoints(const qvc_socket* socket, qvc_endpoint* list, size_t capacity);
/* Sends everything the client has queued, then waits up to wait_ms for datagrams and
 * feeds them in, then polls. now_ms is read by the layer from CLOCK_MONOTONIC. */
QVC_API int qvc_socket_pump(qvc_socket* socket, qvc_client* client, int wait_ms);
QVC_API uint64_t qvc_now_ms(void);
/* Parses "host:port" or "a.b.c.d[:port]" (port default 47200). */
QVC_API int qvc_resolve(const char* text, qvc_endpoint* endpoint);

#ifdef __cplusplus
}
#endif

#endif
