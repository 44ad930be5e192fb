/* quorvane-client: host, list or join on a Quorvane server by hand, send the
 * lines typed on standard input to the other players and print what arrives,
 * with the path in use. Events are printed one per line, for people and scripts. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "quorvane_client.h"

static volatile sig_atomic_t stop_flag = 0;
static void on_signal(int sig) { (void)sig; stop_flag = 1; }

static void usage(void) {
    fprintf(stderr,
            "usage: quorvane-client --server HOST[:PORT] [options] host [TITLE] | list [START] | join CODE\n"
            "options: --port N (local port)  --game-version N  --password N  --max-players N\n"
            "         --send-every MS (send a numbered datagram to every player)  --quiet-from MS --quiet-for MS\n"
            "         --duration S  --server-keepalive MS  --path-keepalive MS  --punch-window MS\n");
}

static const char* path_name(int path) {
    return path == QVC_PATH_DIRECT ? "direct" : path == QVC_PATH_RELAY ? "relay" : "punching";
}

static void endpoint_text(qvc_endpoint e, char* out, size_t size) {
    snprintf(out, size, "%u.%u.%u.%u:%u", (unsigned)(e.address >> 24), (unsigned)(e.address >> 16) & 255u,
             (unsigned)(e.address >> 8) & 255u, (unsigned)e.address & 255u, (unsigned)e.port);
}

static unsigned long number(const char* text) { return strtoul(text, NULL, 10); }

int main(int argc, char** argv) {
    const char* server_text = NULL;
    unsigned long port = 0, game_version = 1, max_players = 8, send_every = 0, duration = 0;
    unsigned long quiet_from = 0, quiet_for = 0;
    unsigned long long password = 0;
    qvc_config config;
    memset(&config, 0, sizeof config);
    if (argc == 2 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"))) {
        usage();
        return 0;
    }
    int i = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
        if (i + 1 >= argc) { usage(); return 2; }
        const char* o = argv[i];
        const char* v = argv[i + 1];
        if (!strcmp(o, "--server")) server_text = v;
        else if (!strcmp(o, "--port")) port = number(v);
        else if (!strcmp(o, "--game-version")) game_version = number(v);
        else if (!strcmp(o, "--password")) password = strtoull(v, NULL, 10);
        else if (!strcmp(o, "--max-players")) max_players = number(v);
        else if (!strcmp(o, "--send-every")) send_every = number(v);
        else if (!strcmp(o, "--quiet-from")) quiet_from = number(v);
        else if (!strcmp(o, "--quiet-for")) quiet_for = number(v);
        else if (!strcmp(o, "--duration")) duration = number(v);
        else if (!strcmp(o, "--server-keepalive")) config.server_keepalive_ms = (uint32_t)number(v);
        else if (!strcmp(o, "--path-keepalive")) config.path_keepalive_ms = (uint32_t)number(v);
        else if (!strcmp(o, "--punch-window")) config.punch_window_ms = (uint32_t)number(v);
        else { usage(); return 2; }
    }
    if (!server_text || i >= argc) { usage(); return 2; }
    const char* command = argv[i];
    const char* argument = i + 1 < argc ? argv[i + 1] : NULL;
    if (qvc_resolve(server_text, &config.server) != QVC_OK) {
        fprintf(stderr, "quorvane-client: cannot resolve %s\n", server_text);
        return 2;
    }
    config.game_version = (uint32_t)game_version;
    config.seed = qvc_now_ms() ^ ((uint64_t)getpid() << 32) ^ 0x9E3779B97F4A7C15ULL;

    qvc_socket* sock = qvc_socket_open((uint16_t)port);
    if (!sock) {
        fprintf(stderr, "quorvane-client: cannot open a UDP socket: %s\n", strerror(errno));
        return 1;
    }
    qvc_client* client = qvc_create(&config);
    qvc_endpoint locals[4];
    const size_t local_count = qvc_socket_local_endpoints(sock, locals, 4);
    qvc_set_private_endpoints(client, locals, local_count);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    setvbuf(stdout, NULL, _IOLBF, 0);

    const uint64_t start = qvc_now_ms();
    int rc = 0;
    if (!strcmp(command, "host")) {
        qvc_room_settings s;
        memset(&s, 0, sizeof s);
        s.flags = 0x05;
        if (password) s.flags |= 0x02;
        s.password_hash = password;
        s.player_count = 1;
        s.max_players = (uint8_t)max_players;
        s.title = argument ? argument : "quorvane-client";
        s.map = "";
        s.details = "";
        rc = qvc_host(client, &s, start);
    } else if (!strcmp(command, "join") && argument) {
        rc = qvc_join(client, argument, password, start);
    } else if (!strcmp(command, "list")) {
        rc = qvc_list_rooms(client, (uint16_t)(argument ? number(argument) : 0), start);
    } else {
        usage();
        return 2;
    }
    if (rc != QVC_OK) {
        fprintf(stderr, "quorvane-client: %s\n", qvc_error_text(rc));
        return 1;
    }

    /* Per slot: when we learnt of it, and the paths its datagrams came by since then. */
    uint64_t introduced_at[256];
    int first_seen[256];
    for (int s = 0; s < 256; ++s) { introduced_at[s] = start; first_seen[s] = 0; }
    int stdin_open = isatty(0) || !feof(stdin);
    uint64_t next_send = start + send_every;
    unsigned long sent = 0;
    int exit_code = 0;
    char line[1024], text[64];
    while (!stop_flag) {
        const uint64_t now = qvc_now_ms();
        if (duration && now - start >= duration * 1000) break;
        uint64_t wake = qvc_poll(client, now);
        if (send_every && now >= next_send) {
            const int quiet = quiet_for && now - start >= quiet_from && now - start < quiet_from + quiet_for;
            if (!quiet) {
                char payload[64];
                const int n = snprintf(payload, sizeof payload, "tick %lu from %u", ++sent, qvc_my_slot(client));
                qvc_send(client, 255, (const uint8_t*)payload, (size_t)n, now);
            }
            next_send = now + send_every;
        }
        if (send_every && next_send < wake) wake = next_send;
        int wait = wake > now ? (int)(wake - now) : 0;
        if (wait > 50) wait = 50;
        if (stdin_open) {
            struct pollfd p = {0, POLLIN, 0};
            if (poll(&p, 1, 0) > 0) {
                if (fgets(line, sizeof line, stdin)) {
                    line[strcspn(line, "\n")] = '\0';
                    int r = qvc_send(client, 255, (const uint8_t*)line, strlen(line), now);
                    if (r != QVC_OK) printf("send: %s\n", qvc_error_text(r));
                } else {
                    stdin_open = 0;
                }
            }
        }
        qvc_socket_pump(sock, client, wait);
        qvc_event e;
        int join_batch = 0;
        while (qvc_next_event(client, &e) == QVC_OK) {
            const uint64_t t = qvc_now_ms();
            endpoint_text(e.endpoint, text, sizeof text);
            switch (e.type) {
                case QVC_EVENT_HOSTED: printf("hosted %s id %llu public %s\n", e.room_code, (unsigned long long)e.room_id, text); break;
                case QVC_EVENT_JOINED:
                    join_batch = 1;
                    printf("joined %s slot %u public %s after %llu ms\n", e.room_code, e.slot, text,
                           (unsigned long long)(t - start));
                    break;
                case QVC_EVENT_REFUSED:
                    printf("refused: %s (%d)\n", qvc_error_text(e.error), e.error);
                    if (!strcmp(command, "list")) break;
                    exit_code = 3;
                    stop_flag = 1;
                    break;
                case QVC_EVENT_ROOM_LIST: {
                    if (e.error) { printf("list: %s\n", qvc_error_text(e.error)); exit_code = 3; stop_flag = 1; break; }
                    uint16_t total = 0;
                    const size_t n = qvc_room_list_size(client, &total);
                    printf("rooms %u\n", total);
                    for (size_t k = 0; k < n; ++k) {
                        qvc_room_entry r;
                        qvc_room_list_entry(client, k, &r);
                        printf("room %s players %u/%u flags %u title %s\n", r.room_code, r.player_count, r.max_players,
                               r.flags, r.title);
                    }
                    stop_flag = 1;
                    break;
                }
                case QVC_EVENT_PLAYER_JOINED:
                    /* The members a join reply names were introduced by our join; later ones when they came. */
                    if (!join_batch) introduced_at[e.slot] = t;
                    first_seen[e.slot] = 0;
                    printf("player %u joined %s\n", e.slot, text);
                    break;
                case QVC_EVENT_PLAYER_LEFT: printf("player %u left\n", e.slot); break;
                case QVC_EVENT_PATH:
                    first_seen[e.slot] = 0;
                    if (e.path == QVC_PATH_DIRECT) printf("path %u direct %s after %llu ms\n", e.slot, text, (unsigned long long)(t - introduced_at[e.slot]));
                    else printf("path %u %s after %llu ms\n", e.slot, path_name(e.path), (unsigned long long)(t - introduced_at[e.slot]));
                    break;
                case QVC_EVENT_THROTTLED: printf("throttled %u\n", e.slot); break;
                case QVC_EVENT_ROOM_GONE: printf("room gone: %s\n", qvc_error_text(e.error)); exit_code = 4; stop_flag = 1; break;
                case QVC_EVENT_SERVER_SILENT: printf("server silent\n"); break;
                case QVC_EVENT_SERVER_BACK: printf("server back public %s\n", text); break;
                default: break;
            }
        }
        uint8_t from = 0;
        size_t size = 0;
        int path = 0;
        while (qvc_recv(client, &from, (uint8_t*)line, sizeof line - 1, &size, &path) == QVC_OK) {
            line[size] = '\0';
            const uint64_t t = qvc_now_ms();
            /* The first datagram by each path since the path last changed. */
            if (!(first_seen[from] & (1 << path))) {
                first_seen[from] |= 1 << path;
                printf("first %u %s %llu ms\n", from, path_name(path), (unsigned long long)(t - introduced_at[from]));
            }
            if (!send_every) printf("data %u %s: %s\n", from, path_name(path), line);
        }
    }
    if (!strcmp(command, "host") || !strcmp(command, "join")) {
        qvc_leave(client, qvc_now_ms());
        qvc_socket_pump(sock, client, 0);
    }
    qvc_destroy(client);
    qvc_socket_close(sock);
    return exit_code;
}
