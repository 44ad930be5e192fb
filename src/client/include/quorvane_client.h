/*
 * quorvane_client.h: libquorvane-client 1.0, the game's side of the Quorvane
 * server and of the sessions between the players of a room.
 *
 * The model: the client is a pure state machine. The game feeds it the
 * datagrams it receives and the time; it hands back the datagrams to send,
 * events, and game messages. It owns no socket, no clock and no thread.
 * An optional thin socket layer (qvc_socket_*) does the sending and receiving.
 *
 * Versions: QVC_VERSION_* is the header the game was built with;
 * qvc_version() is the library it runs with. Within a major version a minor
 * version may add functions, enum values, event types and fields at the END
 * of the sized structs (each starts with `size`, set by its qvc_*_init());
 * it never changes or removes anything, so a game built against 1.x runs
 * with any 1.y, y >= x. A game must ignore event types it does not know.
 *
 * Threads: a client and everything reached through it (including a socket
 * pumped with it) must be used by one thread at a time; the library takes no
 * lock. Different clients may be used from different threads at once. The
 * functions that take no client (qvc_version*, qvc_error_text, qvc_*_init,
 * qvc_password_hash, qvc_resolve, qvc_now_ms) may be called from any thread.
 *
 * Times are milliseconds of a monotonic clock chosen by the caller (any
 * origin; qvc_now_ms() reads CLOCK_MONOTONIC). Endpoints are IPv4 in host
 * byte order (10.0.0.1 is 0x0A000001).
 *
 * Every function checks its arguments: a NULL client, struct or buffer, a
 * struct whose size is too small, or a value out of range returns
 * QVC_ERR_BAD_ARGUMENT (or the documented neutral value) and never crashes.
 * No C++ exception ever leaves a qvc_ function; running out of memory gives
 * QVC_ERR_NO_MEMORY.
 */
#ifndef QUORVANE_CLIENT_H
#define QUORVANE_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#define QVC_VERSION_MAJOR 1
#define QVC_VERSION_MINOR 0
#define QVC_VERSION_PATCH 0
/* (major << 16) | (minor << 8) | patch */
#define QVC_VERSION ((QVC_VERSION_MAJOR << 16) | (QVC_VERSION_MINOR << 8) | QVC_VERSION_PATCH)

#if defined(QVC_BUILDING_LIBRARY)
#define QVC_API __attribute__((visibility("default")))
#else
#define QVC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version, as QVC_VERSION, and as text ("1.0.0"). */
QVC_API uint32_t qvc_version(void);
QVC_API const char* qvc_version_text(void);

typedef struct qvc_endpoint {
    uint32_t address; /* host byte order */
    uint16_t port;    /* host byte order */
} qvc_endpoint;

/* ---- results ----
 * Functions return QVC_OK (0) or one of the library's own errors, all
 * negative. The server's refusals are not errors of the library: they come
 * in QVC_EVENT_REFUSED with a qvc_refusal in event.refusal. */
typedef enum qvc_error {
    QVC_OK = 0,
    QVC_ERR_BAD_ARGUMENT = -1,     /* NULL, too small a struct, a value out of range */
    QVC_ERR_NO_MEMORY = -2,
    QVC_ERR_NOTHING = -3,          /* no datagram, event or message waiting */
    QVC_ERR_TRUNCATED = -4,        /* qvc_recv: the buffer was too small; see qvc_recv */
    QVC_ERR_BUFFER_TOO_SMALL = -5, /* qvc_next_datagram: nothing taken, *size says what is needed */
    QVC_ERR_NOT_IN_ROOM = -6,
    QVC_ERR_NO_SUCH_PLAYER = -7,
    QVC_ERR_TOO_LARGE = -8,        /* over the channel's message limit (datagram limit for unreliable ones) */
    QVC_ERR_THROTTLED = -9,        /* the relay would drop this datagram now */
    QVC_ERR_QUEUE_FULL = -10,      /* back-pressure: the queue towards that player is full; try later */
    QVC_ERR_NO_ANSWER = -11,       /* the server did not answer a request, retries included */
    QVC_ERR_ROOM_GONE = -12,       /* the room expired, was closed by its host, or we were replaced */
    QVC_ERR_REFUSED = -13,         /* the server refused; the event's refusal says why */
    QVC_ERR_RESOLVE = -14,         /* qvc_resolve: the name could not be resolved */
    QVC_ERR_SOCKET = -15,          /* a system call of the socket layer failed (errno tells why) */
    QVC_ERR_BUSY = -16,            /* a request of that kind is already under way */
    QVC_ERR_UNSUPPORTED = -17      /* not available in this build or state */
} qvc_error;

/* The server's refusals, with the server's numbers (they are the wire's). */
typedef enum qvc_refusal {
    QVC_REFUSAL_NONE = 0,
    QVC_REFUSAL_ROOM_NOT_FOUND = 1,
    QVC_REFUSAL_WRONG_PASSWORD = 2,
    QVC_REFUSAL_ROOM_FULL = 3,
    QVC_REFUSAL_ROOM_CLOSED = 4,
    QVC_REFUSAL_VERSION_MISMATCH = 5,
    QVC_REFUSAL_TOO_MANY_ATTEMPTS = 6,
    QVC_REFUSAL_SERVER_FULL = 7,
    QVC_REFUSAL_ADDRESS_LIMIT = 8,
    QVC_REFUSAL_UNKNOWN = 255      /* a code this library does not know */
} qvc_refusal;

/* Texts ("no answer from the server", "room full"); never NULL, for any value. */
QVC_API const char* qvc_error_text(int error);
QVC_API const char* qvc_refusal_text(int refusal);

typedef enum qvc_path {
    QVC_PATH_NONE = 0,    /* not yet known: punching; messages go through the relay meanwhile */
    QVC_PATH_DIRECT = 1,  /* straight to the player's endpoint */
    QVC_PATH_RELAY = 2    /* through the server's relay */
} qvc_path;

/* Why a player is gone (QVC_EVENT_PLAYER_LEFT). */
typedef enum qvc_left_reason {
    QVC_LEFT_LEFT = 1,       /* it said goodbye (qvc_leave), or the server says it left */
    QVC_LEFT_TIMED_OUT = 2,  /* nothing authenticated from it for peer_timeout_ms */
    QVC_LEFT_REPLACED = 3    /* reserved: never delivered by this version (docs/client.md) */
} qvc_left_reason;

/* Which request an event is about. */
typedef enum qvc_request {
    QVC_REQUEST_NONE = 0,
    QVC_REQUEST_HOST = 1,
    QVC_REQUEST_JOIN = 2,
    QVC_REQUEST_LIST = 3,
    QVC_REQUEST_STAY = 4      /* the keep-alive of our stay in a room */
} qvc_request;

typedef enum qvc_event_type {
    QVC_EVENT_HOSTED = 1,         /* our room is open (or updated): room_code, room_id, slot 0 */
    QVC_EVENT_JOINED = 2,         /* we joined: room_code, room_id, slot = our slot */
    QVC_EVENT_REFUSED = 3,        /* request (HOST or JOIN) refused: refusal */
    QVC_EVENT_ROOM_LIST = 4,      /* a page of the room list arrived; qvc_room_list_entry */
    QVC_EVENT_PLAYER_JOINED = 5,  /* slot, endpoint (its public endpoint) */
    QVC_EVENT_PLAYER_LEFT = 6,    /* slot, reason (qvc_left_reason) */
    QVC_EVENT_PATH = 7,           /* the path to slot changed: path, endpoint when direct */
    QVC_EVENT_THROTTLED = 8,      /* the relay would drop our datagrams to slot for a while */
    QVC_EVENT_ROOM_GONE = 9,      /* we are in no room any more: error says why */
    QVC_EVENT_SERVER_SILENT = 10, /* the server stopped answering; direct sessions go on */
    QVC_EVENT_SERVER_BACK = 11,   /* the server answers again; endpoint = our public endpoint */
    QVC_EVENT_LEFT = 12,          /* we left the room (qvc_leave) */
    QVC_EVENT_NO_ANSWER = 13,     /* request went unanswered, retries included (error NO_ANSWER) */
    QVC_EVENT_ROOM_UNLISTED = 14, /* the server no longer knows our room (restarted without it);
                                     the players stay connected; the host may qvc_reannounce */
    QVC_EVENT_PEER_SECURE = 15,   /* keys agreed with slot: its messages are sealed from now on */
    QVC_EVENT_OVERFLOW = 16       /* events were dropped because the queue was full: count */
} qvc_event_type;

typedef struct qvc_event {
    uint32_t size;          /* set by qvc_event_init; the library writes at most this much */
    int type;               /* qvc_event_type */
    int error;              /* qvc_error, for ROOM_GONE, NO_ANSWER, REFUSED (QVC_ERR_REFUSED) */
    int refusal;            /* qvc_refusal, for REFUSED */
    int request;            /* qvc_request, for REFUSED and NO_ANSWER */
    int path;               /* qvc_path, for PATH */
    int reason;             /* qvc_left_reason, for PLAYER_LEFT */
    uint8_t slot;
    qvc_endpoint endpoint;
    uint64_t room_id;
    uint32_t count;         /* OVERFLOW: events lost */
    char room_code[8];      /* six letters and a NUL, or empty */
    char region[16];        /* the server's region, or empty */
} qvc_event;

/* Kinds of channel. */
typedef enum qvc_channel_kind {
    QVC_KIND_UNRELIABLE = 0,  /* datagrams: may be lost, duplicated or reordered; one datagram each */
    QVC_KIND_RELIABLE = 1,    /* every message, once, in order within the channel; up to 1 MiB */
    QVC_KIND_SEQUENCED = 2    /* unreliable, but an older message than one delivered is dropped */
} qvc_channel_kind;

#define QVC_MAX_CHANNELS 8
/* The default channels (channel_kind in qvc_config): */
#define QVC_CHANNEL_UNRELIABLE 0  /* QVC_KIND_UNRELIABLE */
#define QVC_CHANNEL_RELIABLE 1    /* QVC_KIND_RELIABLE: turns, commands */
#define QVC_CHANNEL_SEQUENCED 2   /* QVC_KIND_SEQUENCED: positions, cursors */
#define QVC_CHANNEL_BULK 3        /* QVC_KIND_RELIABLE, sent after the others: maps, saves, dumps */
/* 4 to 7: QVC_KIND_RELIABLE by default. */

typedef struct qvc_config {
    uint32_t size;                 /* set by qvc_config_init */
    qvc_endpoint server;           /* required */
    uint32_t game_version;
    /* qvc_config_init sets every field below to its default. */
    uint32_t server_keepalive_ms;  /* 15000: a quarter of the server's 60 s silence limits */
    uint32_t path_keepalive_ms;    /* 15000: below common NAT UDP mapping timeouts */
    uint32_t punch_window_ms;      /* 1500: after this without a sealed answer the relay is used */
    uint32_t relay_kbps;           /* 48: the server's relay allowance per sender, KB/s */
    uint32_t relay_burst_kb;       /* 96 */
    uint32_t relay_packets_per_s;  /* 120 */
    uint32_t relay_max_packet;     /* 16384: largest relayed payload, bytes */
    uint32_t event_queue;          /* 1024 events; past it QVC_EVENT_OVERFLOW (see docs/client.md) */
    uint32_t receive_queue_bytes;  /* 4 MiB of received messages waiting for qvc_recv, all peers */
    uint32_t send_queue_bytes;     /* 2 MiB queued towards each peer; past it QVC_ERR_QUEUE_FULL */
    uint32_t peer_timeout_ms;      /* 5000: a peer silent this long is PLAYER_LEFT, TIMED_OUT */
    uint32_t peer_keepalive_ms;    /* 1000: keep-alives between peers when nothing else is sent */
    uint32_t max_datagram;         /* 1200: largest peer datagram payload the library builds */
    uint8_t channel_kind[QVC_MAX_CHANNELS]; /* qvc_channel_kind of each channel */
} qvc_config;

QVC_API void qvc_config_init(qvc_config* config);
/* qvc_create takes these ranges (ms, KB, bytes as above) and returns NULL
 * outside them: server address and port not 0; server_keepalive_ms 100 to
 * 59000; path_keepalive_ms 100 to 3600000; punch_window_ms 100 to 60000;
 * relay_kbps, relay_burst_kb, relay_packets_per_s 1 to 1048576;
 * relay_max_packet 64 to 65507; event_queue 4 to 1048576;
 * receive_queue_bytes and send_queue_bytes 65536 to 1073741824;
 * peer_timeout_ms 100 to 3600000; peer_keepalive_ms 10 to 3600000 and at
 * most half of peer_timeout_ms; max_datagram 256 to 65507; channel_kind
 * each a qvc_channel_kind. */

typedef struct qvc_room_settings {
    uint32_t size;           /* set by qvc_room_settings_init */
    uint8_t flags;           /* 0x01 public, 0x04 open (0x02 is set by the library from password) */
    uint8_t mode;            /* 0 versus, 1 coop skirmish, 2 coop campaign */
    uint8_t player_count;
    uint8_t max_players;     /* 2 to 16 */
    const char* password;    /* UTF-8, NULL or "" for none; hashed with qvc_password_hash */
    const char* title;       /* UTF-8; cut to 40 bytes on a character boundary */
    const char* map;
    const char* details;
    const uint8_t* houses;   /* one house per player, at most 8; may be NULL */
    size_t house_count;
} qvc_room_settings;

QVC_API void qvc_room_settings_init(qvc_room_settings* settings);
QVC_API void qvc_event_init(qvc_event* event);

/* The wire's 64-bit password hash of a UTF-8 password (the documented
 * derivation in docs/client.md, the same in every game built on the library).
 * 0 for NULL or "". */
QVC_API uint64_t qvc_password_hash(const char* password);

typedef struct qvc_room_entry {
    uint32_t size;           /* set by the caller to sizeof(qvc_room_entry) */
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

/* NULL when config is NULL, too small, without a server endpoint, or out of
 * memory. Sessions, tokens and keys come from the system's generator. */
QVC_API qvc_client* qvc_create(const qvc_config* config);
/* Frees the client; NULL is fine. In a room it first sends the goodbyes and
 * the LeaveRoom of qvc_leave, once and without waiting, through the socket
 * layer's socket that last pumped it, if that one is still open (with sockets
 * of your own: qvc_leave and send what it queued before this). */
QVC_API void qvc_destroy(qvc_client* client);

/* The local endpoints the client reports to the server (at most 4 kept). */
QVC_API int qvc_set_private_endpoints(qvc_client* client, const qvc_endpoint* list, size_t count);

/* Opens a room, or updates the one we host. Leaves any room we are in first. */
QVC_API int qvc_host(qvc_client* client, const qvc_room_settings* settings, uint64_t now_ms);
/* Joins by the code as typed ("EU-ABCDEF", "abc def"); password NULL or "" for none. */
QVC_API int qvc_join(qvc_client* client, const char* join_code, const char* password, uint64_t now_ms);
/* Leaves: a sealed goodbye to every peer and a LeaveRoom to the server. */
QVC_API int qvc_leave(qvc_client* client, uint64_t now_ms);
/* The host of a room the server no longer knows opens it again: a NEW code
 * (QVC_EVENT_HOSTED tells it); the players in it stay connected. */
QVC_API int qvc_reannounce(qvc_client* client, uint64_t now_ms);
/* Asks for the page of the room list beginning at position start (0 = newest). */
QVC_API int qvc_list_rooms(qvc_client* client, uint16_t start, uint64_t now_ms);
/* The latest page: entries on it; total_rooms may be NULL. 0 for a NULL client. */
QVC_API size_t qvc_room_list_size(const qvc_client* client, uint16_t* total_rooms);
QVC_API int qvc_room_list_entry(const qvc_client* client, size_t index, qvc_room_entry* entry);

/* One received datagram (from the server or a player). Anything malformed,
 * unauthenticated or replayed is dropped and counted (qvc_link_stats). */
QVC_API int qvc_receive(qvc_client* client, qvc_endpoint from, const uint8_t* data, size_t size, uint64_t now_ms);
/* Runs the timers. Returns the time at which it wants to be polled next
 * (now_ms for a NULL client). */
QVC_API uint64_t qvc_poll(qvc_client* client, uint64_t now_ms);

/* The next datagram to send. QVC_ERR_NOTHING when none; QVC_ERR_BUFFER_TOO_SMALL
 * leaves it queued and sets *size to what it needs (at most 65507).
 * ttl is 0 for the system default, else the IP TTL to use; ttl may be NULL. */
QVC_API int qvc_next_datagram(qvc_client* client, qvc_endpoint* to, uint8_t* buffer, size_t capacity,
                              size_t* size, int* ttl);
/* The next event; QVC_ERR_NOTHING when none. event->size must be set (qvc_event_init). */
QVC_API int qvc_next_event(qvc_client* client, qvc_event* event);

/* A message to one slot, or to every other player with slot 255, on a channel.
 * QVC_ERR_QUEUE_FULL: nothing was queued (for 255: to nobody). */
QVC_API int qvc_send(qvc_client* client, uint8_t to_slot, uint8_t channel, const uint8_t* data, size_t size,
                     uint64_t now_ms);

typedef struct qvc_message_info {
    uint32_t size;           /* set by the caller to sizeof(qvc_message_info) */
    uint8_t from_slot;
    uint8_t channel;
    int path;                /* qvc_path it arrived by (of its last datagram) */
    size_t message_size;     /* the whole message's size, also when truncated */
} qvc_message_info;

/* The next message received. A buffer too small for it: the message is taken
 * all the same, its first `capacity` bytes copied, info->message_size says its
 * size, and QVC_ERR_TRUNCATED is returned; so the queue never wedges. Use
 * qvc_peek_message_size() first to size the buffer. info may not be NULL. */
QVC_API int qvc_recv(qvc_client* client, qvc_message_info* info, uint8_t* buffer, size_t capacity);
/* The size of the next message, or 0 when none (an empty message is 0 too). */
QVC_API size_t qvc_peek_message_size(const qvc_client* client);

QVC_API int qvc_path_to(const qvc_client* client, uint8_t slot, qvc_endpoint* endpoint); /* qvc_path or < 0 */
/* Our slot, or QVC_ERR_NOT_IN_ROOM outside a room (as an int: 0 to 15 in a room). */
QVC_API int qvc_my_slot(const qvc_client* client);

/* ---- figures ---- */
typedef struct qvc_link_stats {
    uint32_t size;              /* set by the caller to sizeof(qvc_link_stats) */
    int path;                   /* qvc_path */
    uint32_t rtt_ms;            /* smoothed round trip */
    uint32_t rtt_var_ms;        /* its variation */
    uint32_t jitter_ms;         /* */
    uint32_t loss_out_permille; /* our datagrams lost towards the peer, recent */
    uint32_t loss_in_permille;  /* its datagrams lost towards us, recent */
    uint64_t bytes_out_per_s;   /* */
    uint64_t bytes_in_per_s;    /* */
    uint64_t bytes_queued;      /* waiting to be sent or acknowledged */
    uint64_t datagrams_sent;
    uint64_t datagrams_received;
    uint64_t dropped_unauthenticated; /* failed to open, or from a stranger */
    uint64_t dropped_replayed;  /* repeated or too old */
    uint64_t throttled;         /* held back or refused by the relay budget */
} qvc_link_stats;
QVC_API int qvc_link_stats_get(const qvc_client* client, uint8_t slot, qvc_link_stats* stats);

typedef struct qvc_client_stats {
    uint32_t size;              /* set by the caller to sizeof(qvc_client_stats) */
    uint64_t events_dropped;    /* event queue full */
    uint64_t messages_dropped;  /* receive queue full (unreliable and sequenced only; see docs) */
    uint64_t malformed;         /* datagrams that decoded as nothing */
    uint64_t from_strangers;    /* datagrams from endpoints that are neither the server nor a peer */
} qvc_client_stats;
QVC_API int qvc_client_stats_get(const qvc_client* client, qvc_client_stats* stats);

/* ---- the network simulator: off by default, per client ----
 * Applies to every datagram the client sends and receives (qvc_next_datagram,
 * qvc_receive), in the state machine, with the times the caller passes. */
typedef struct qvc_simulator {
    uint32_t size;              /* set by the caller to sizeof(qvc_simulator) */
    uint32_t loss_permille;
    uint32_t latency_ms;        /* added one way, each direction */
    uint32_t jitter_ms;
    uint32_t duplicate_permille;
    uint32_t reorder_permille;
    uint32_t bandwidth_kbps;    /* 0: unlimited */
    uint64_t seed;              /* the simulator's own deterministic randomness; 0: from the system */
} qvc_simulator;
/* NULL turns it off. */
QVC_API int qvc_set_simulator(qvc_client* client, const qvc_simulator* settings);

/* ---- the optional socket layer ---- */
typedef struct qvc_socket qvc_socket;
/* Binds 0.0.0.0 on port (0 = any). NULL on failure (errno tells why). */
QVC_API qvc_socket* qvc_socket_open(uint16_t port);
/* The same on one local address (host byte order), such as 127.0.0.1. */
QVC_API qvc_socket* qvc_socket_open_at(uint32_t address, uint16_t port);
QVC_API void qvc_socket_close(qvc_socket* socket);              /* NULL is fine */
QVC_API uint16_t qvc_socket_port(const qvc_socket* socket);     /* 0 for NULL */
/* The machine's IPv4 addresses (loopback excluded) with the socket's port;
 * for a socket bound to one address (qvc_socket_open_at), that address alone. */
QVC_API size_t qvc_socket_local_endpoints(const qvc_socket* socket, qvc_endpoint* list, size_t capacity);
/* Sends everything the client has queued, then waits up to wait_ms for datagrams and
 * feeds them in, then polls. The time is read from CLOCK_MONOTONIC. */
QVC_API int qvc_socket_pump(qvc_socket* socket, qvc_client* client, int wait_ms);
QVC_API uint64_t qvc_now_ms(void);
/* Parses "host:port" or "a.b.c.d[:port]" (port default 47200): QVC_ERR_BAD_ARGUMENT
 * for a malformed text, QVC_ERR_RESOLVE for a name that does not resolve. */
QVC_API int qvc_resolve(const char* text, qvc_endpoint* endpoint);

#ifdef __cplusplus
}
#endif

#endif
