/* quorvane-client: host, list or join on a Quorvane server by hand, send the
 * lines typed on standard input to the other players and print what arrives,
 * with the path in use. Events are printed one per line, for people and
 * scripts; everything that came from the network is printed escaped. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "quorvane_client.h"
#include "terminal.h"

/* Raised by the signal handler and also by the events that end a run. The main loop tests it once
   per pass, so the pass in progress still prints its remaining events and messages before the
   goodbyes are sent. */
static volatile sig_atomic_t stop_flag = 0;
/* Sets the flag and nothing more, because printing or closing sockets is not allowed inside a
   signal handler. */
static void on_signal(int sig) { (void)sig; stop_flag = 1; }

/* The stream is the caller's choice: --help writes to standard output and succeeds, while a bad
   command line writes to standard error, so a script reading the output never takes the help for
   events. */
static void usage(FILE* out) {
    fprintf(out,
            "usage: quorvane-client --server HOST[:PORT] [options] host [TITLE] | list [START] | join CODE\n"
            "options (anywhere on the line):\n"
            "  --server HOST[:PORT]  the server (port 47200 by default)\n"
            "  --port N              the local UDP port (0: any)\n"
            "  --game-version N      the game version rooms are matched on (1)\n"
            "  --password TEXT       the room's password, as the players type it\n"
            "  --max-players N       the room's capacity when hosting, 2 to 16 (8)\n"
            "  --send-every MS       send a numbered datagram to every player every MS\n"
            "  --quiet-from MS --quiet-for MS   stop those datagrams for a while\n"
            "  --stats-every MS      print each player's link counters and figures every MS (and at the end)\n"
            "  --duration S          stop after S seconds\n"
            "  --server-keepalive MS --path-keepalive MS --punch-window MS\n"
            "  --help                this text\n"
            "Lines typed on standard input go to every other player (queued until the\n"
            "room is joined); what arrives is printed as \"data SLOT PATH: TEXT\".\n");
}

/* What each player's datagrams came to, what was dropped of them, and the
 * link's figures (new fields go at the end of the line). */
static void print_stats(const qvc_client* client) {
    /* Walks the 16 slots that the largest --max-players allows and skips those the library has no
       figures for, so an empty room prints nothing. */
    for (int slot = 0; slot < 16; ++slot) {
        qvc_link_stats ls;
        /* The size tells the library how large a structure this program was built with, so it has
           to be set before the call. */
        ls.size = sizeof ls;
        if (qvc_link_stats_get(client, (uint8_t)slot, &ls) != QVC_OK) continue;
        printf("stats %d received %llu unauthenticated %llu replayed %llu rtt_ms %u rtt_var_ms %u jitter_ms %u "
               "loss_out_permille %u loss_in_permille %u out_bytes_per_s %llu in_bytes_per_s %llu queued %llu "
               "throttled %llu\n",
               slot, (unsigned long long)ls.datagrams_received, (unsigned long long)ls.dropped_unauthenticated,
               (unsigned long long)ls.dropped_replayed, ls.rtt_ms, ls.rtt_var_ms, ls.jitter_ms, ls.loss_out_permille,
               ls.loss_in_permille, (unsigned long long)ls.bytes_out_per_s, (unsigned long long)ls.bytes_in_per_s,
               (unsigned long long)ls.bytes_queued, (unsigned long long)ls.throttled);
    }
}

/* Any value other than the direct and relay constants reads as "punching", so the result is never
   null. */
static const char* path_name(int path) {
    return path == QVC_PATH_DIRECT ? "direct" : path == QVC_PATH_RELAY ? "relay" : "punching";
}

static void endpoint_text(qvc_endpoint e, char* out, size_t size) {
    snprintf(out, size, "%u.%u.%u.%u:%u", (unsigned)(e.address >> 24), (unsigned)(e.address >> 16) & 255u,
             (unsigned)(e.address >> 8) & 255u, (unsigned)e.address & 255u, (unsigned)e.port);
}

/* A whole decimal number within [low, high], or -1. */
static long long number(const char* text, long long low, long long high) {
    /* Null or empty text is refused here, since strtoll would turn an empty string into 0 without
       an error. */
    if (!text || !*text) return -1;
    char* end = NULL;
    /* strtoll sets errno on overflow but never clears it, so an old error would otherwise make a
       good number look bad. */
    errno = 0;
    const long long v = strtoll(text, &end, 10);
    /* The end pointer must have reached the NUL: "12x" stops at the x and gives -1. The -1 is
       unambiguous only while each caller's lower bound is 0 or more. */
    if (errno || *end != '\0' || v < low || v > high) return -1;
    return v;
}

#define LINE_MAX_BYTES 1024
#define QUEUED_LINES 64

int main(int argc, char** argv) {
    const char* server_text = NULL;
    const char* password = NULL;
    long long port = 0, game_version = 1, max_players = 8, send_every = 0, duration = 0;
    long long quiet_from = 0, quiet_for = 0, stats_every = 0;
    /* -1 stands for "not given", which the accepted range of 100 and up can never produce. The
       library's own default is then left in place. */
    long long server_keepalive = -1, path_keepalive = -1, punch_window = -1;
    const char* positional[2] = {NULL, NULL};
    int positional_count = 0;
    int options_done = 0;

    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        /* A lone "-" and an empty argument count as positional, and so does everything after "--",
           which lets a room title begin with a dash. */
        if (options_done || a[0] != '-' || a[1] == '\0') {
            if (positional_count == 2) {
                fprintf(stderr, "quorvane-client: unexpected argument %s\n", a);
                usage(stderr);
                return 2;
            }
            positional[positional_count++] = a;
            continue;
        }
        if (!strcmp(a, "--")) { options_done = 1; continue; }
        if (!strcmp(a, "--help") || !strcmp(a, "-h")) { usage(stdout); return 0; }
        /* Each row ties an option to its variable and its inclusive range. A new numeric option
           needs a row here and a line in the usage text; the two loops below pick it up by
           themselves. */
        struct { const char* name; long long* value; long long low, high; } numbers[] = {
            {"--port", &port, 0, 65535},
            {"--game-version", &game_version, 0, UINT32_MAX},
            {"--max-players", &max_players, 2, 16},
            {"--send-every", &send_every, 0, 3600000},
            {"--stats-every", &stats_every, 0, 3600000},
            {"--quiet-from", &quiet_from, 0, 86400000},
            {"--quiet-for", &quiet_for, 0, 86400000},
            {"--duration", &duration, 0, 86400 * 365},
            {"--server-keepalive", &server_keepalive, 100, 59000},
            {"--path-keepalive", &path_keepalive, 100, 3600000},
            {"--punch-window", &punch_window, 100, 60000},
        };
        /* The name is checked before the value is looked for, so a misspelt option at the end of
           the line is reported as unknown and not as lacking a value. */
        int known = 0;
        if (!strcmp(a, "--server") || !strcmp(a, "--password")) known = 1;
        for (size_t k = 0; k < sizeof numbers / sizeof numbers[0]; ++k) {
            if (!strcmp(a, numbers[k].name)) known = 1;
        }
        if (!known) {
            fprintf(stderr, "quorvane-client: unknown option %s\n", a);
            usage(stderr);
            return 2;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "quorvane-client: %s needs a value\n", a);
            return 2;
        }
        /* The next argument is taken as the value whatever it looks like, so a password may begin
           with a dash. */
        const char* v = argv[++i];
        if (!strcmp(a, "--server")) { server_text = v; continue; }
        if (!strcmp(a, "--password")) { password = v; continue; }
        for (size_t k = 0; k < sizeof numbers / sizeof numbers[0]; ++k) {
            if (strcmp(a, numbers[k].name)) continue;
            const long long n = number(v, numbers[k].low, numbers[k].high);
            if (n < 0) {
                fprintf(stderr, "quorvane-client: %s takes a whole number from %lld to %lld, not %s\n", a,
                        numbers[k].low, numbers[k].high, v);
                return 2;
            }
            *numbers[k].value = n;
        }
    }
    const char* command = positional[0];
    const char* argument = positional[1];
    /* Exit codes: 2 for a bad command line or an unresolved server, 1 when the socket, the client
       or the first request fails, 3 for a refusal or no answer, 4 when the room is gone, and 0
       otherwise. */
    if (!server_text || !command) { usage(stderr); return 2; }
    const int hosting = !strcmp(command, "host");
    const int joining = !strcmp(command, "join");
    const int listing = !strcmp(command, "list");
    if ((!hosting && !joining && !listing) || (joining && !argument)) { usage(stderr); return 2; }
    long long list_start = 0;
    /* The assignment sits inside the condition so that it happens only when a position was given:
       "list 70000" yields -1 and stops here, while a plain "list" keeps 0. */
    if (listing && argument && (list_start = number(argument, 0, 65535)) < 0) {
        fprintf(stderr, "quorvane-client: list takes a position from 0 to 65535\n");
        return 2;
    }

    qvc_config config;
    /* Defaults go in first, and the lines below replace just the fields the command line speaks
       about. */
    qvc_config_init(&config);
    const int resolved = qvc_resolve(server_text, &config.server);
    if (resolved != QVC_OK) {
        fprintf(stderr, "quorvane-client: %s: %s\n", server_text, qvc_error_text(resolved));
        return 2;
    }
    config.game_version = (uint32_t)game_version;
    if (server_keepalive >= 0) config.server_keepalive_ms = (uint32_t)server_keepalive;
    if (path_keepalive >= 0) config.path_keepalive_ms = (uint32_t)path_keepalive;
    if (punch_window >= 0) config.punch_window_ms = (uint32_t)punch_window;

    qvc_socket* sock = qvc_socket_open((uint16_t)port);
    if (!sock) {
        fprintf(stderr, "quorvane-client: cannot open a UDP socket: %s\n", strerror(errno));
        return 1;
    }
    qvc_client* client = qvc_create(&config);
    if (!client) {
        fprintf(stderr, "quorvane-client: cannot create the client\n");
        qvc_socket_close(sock);
        return 1;
    }
    /* The local addresses are handed over before the host or join request is made, so that they
       are known when it starts. */
    qvc_endpoint locals[4];
    const size_t local_count = qvc_socket_local_endpoints(sock, locals, 4);
    qvc_set_private_endpoints(client, locals, local_count);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    /* Output to a pipe is normally held back in large blocks. Line buffering lets a script see
       each event as soon as its line is complete. */
    setvbuf(stdout, NULL, _IOLBF, 0);

    /* Zero point for the duration, the quiet period, the timers and the "after ... ms" figures. */
    const uint64_t start = qvc_now_ms();
    int rc = 0;
    if (hosting) {
        qvc_room_settings s;
        qvc_room_settings_init(&s);
        s.max_players = (uint8_t)max_players;
        s.password = password;
        s.title = argument ? argument : "quorvane-client";
        rc = qvc_host(client, &s, start);
    } else if (joining) {
        rc = qvc_join(client, argument, password, start);
    } else {
        rc = qvc_list_rooms(client, (uint16_t)list_start, start);
    }
    if (rc != QVC_OK) {
        fprintf(stderr, "quorvane-client: %s\n", qvc_error_text(rc));
        /* The client goes before the socket, as at the normal end, because destroying a client may
           still send through the socket it is linked to. */
        qvc_destroy(client);
        qvc_socket_close(sock);
        return 1;
    }

    /* Per slot: when we learnt of it, and the paths its datagrams came by since then. */
    uint64_t introduced_at[256];
    int first_seen[256];
    /* 256 entries cover every value of an 8-bit slot, so a sender's slot needs no range check.
       Starting from the launch time makes the members named in a join reply count from our own
       request. */
    for (int s = 0; s < 256; ++s) { introduced_at[s] = start; first_seen[s] = 0; }
    int stdin_open = 1;
    int in_room = 0;
    /* Lines typed before the room is joined wait here (the oldest are kept). */
    static char queued[QUEUED_LINES][LINE_MAX_BYTES];
    /* Waiting lines are stored without a terminating NUL, so their lengths are kept here. */
    size_t queued_size[QUEUED_LINES];
    int queued_count = 0;
    uint64_t next_send = start + (uint64_t)send_every;
    uint64_t next_stats = start + (uint64_t)stats_every;
    unsigned long sent = 0;
    int exit_code = 0;
    static char line[LINE_MAX_BYTES];
    /* One byte can grow to the four characters of "\xHH", hence four times this size plus a NUL
       for the printable copy. Both buffers are static, as together they take over 300 KB, a lot
       for a stack. */
    static uint8_t data[65536];
    static char shown[4 * sizeof data + 1];
    char text[64];
    while (!stop_flag) {
        const uint64_t now = qvc_now_ms();
        /* With --duration 5 the loop ends on the first pass at or after 5000 ms; 0 means no limit. */
        if (duration && now - start >= (uint64_t)duration * 1000) break;
        /* The library does its timed work here and returns when it next wants to be called. The
           lines below may bring that moment forward but never put it off. */
        uint64_t wake = qvc_poll(client, now);
        if (send_every && now >= next_send) {
            /* With --quiet-from 2000 --quiet-for 3000, ticks due from 2000 ms up to but not
               including 5000 ms are left out. */
            const int quiet = quiet_for && now - start >= (uint64_t)quiet_from &&
                              now - start < (uint64_t)(quiet_from + quiet_for);
            if (!quiet && in_room) {
                char payload[64];
                /* The number rises only for ticks handed to the library, so a quiet period leaves
                   no gap in what a receiver sees. The text takes at most 42 characters, so n is
                   never more than the buffer holds. */
                const int n = snprintf(payload, sizeof payload, "tick %lu from %d", ++sent, qvc_my_slot(client));
                qvc_send(client, 255, QVC_CHANNEL_UNRELIABLE, (const uint8_t*)payload, (size_t)n, now);
            }
            /* Counted from now and not from the missed time, so a late pass sends one tick and no
               burst to catch up. It also moves on while quiet or outside a room. */
            next_send = now + (uint64_t)send_every;
        }
        if (send_every && next_send < wake) wake = next_send;
        if (stats_every && now >= next_stats) {
            print_stats(client);
            next_stats = now + (uint64_t)stats_every;
        }
        int wait = wake > now ? (int)(wake - now) : 0;
        /* Standard input, the statistics timer, the duration and the stop flag are looked at once
           per pass, so the cap bounds how late each of them is noticed to about 50 ms. */
        if (wait > 50) wait = 50;
        if (stdin_open && !listing) {
            struct pollfd p = {0, POLLIN, 0};
            /* A zero timeout only asks whether there is input; the waiting is left to the socket
               pump. End of input also makes poll return a positive count, and fgets then reports
               it. */
            if (poll(&p, 1, 0) > 0) {
                if (fgets(line, sizeof line, stdin)) {
                    /* A line longer than 1023 bytes comes in pieces, each sent or queued as a line
                       of its own. Since n is at most 1023, the copy into a queue row fits. */
                    const size_t n = strcspn(line, "\n");
                    line[n] = '\0';
                    if (in_room) {
                        const int r = qvc_send(client, 255, QVC_CHANNEL_UNRELIABLE, (const uint8_t*)line, n, now);
                        if (r != QVC_OK) printf("send: %s\n", qvc_error_text(r));
                    } else if (queued_count < QUEUED_LINES) {
                        memcpy(queued[queued_count], line, n);
                        queued_size[queued_count++] = n;
                    } else {
                        printf("send: %d lines are waiting for the join already; line dropped\n", QUEUED_LINES);
                    }
                } else {
                    /* A closed input would be reported as ready on every pass, so it is no longer
                       polled. The run itself goes on. */
                    stdin_open = 0;
                }
            }
        }
        /* The pass spends its idle time here. Events are drained next and datagrams last, so the
           room state and the per-slot times are up to date before a datagram is printed against
           them. */
        qvc_socket_pump(sock, client, wait);
        qvc_event e;
        qvc_event_init(&e);
        /* Reset on every pass, so just the players announced in the same drain as our own join,
           after it, keep the launch time as their starting point. */
        int join_batch = 0;
        while (qvc_next_event(client, &e) == QVC_OK) {
            const uint64_t t = qvc_now_ms();
            endpoint_text(e.endpoint, text, sizeof text);
            switch (e.type) {
                case QVC_EVENT_HOSTED:
                    in_room = 1;
                    printf("hosted %s id %llu public %s\n", e.room_code, (unsigned long long)e.room_id, text);
                    break;
                case QVC_EVENT_JOINED:
                    in_room = 1;
                    join_batch = 1;
                    printf("joined %s slot %u public %s after %llu ms\n", e.room_code, e.slot, text,
                           (unsigned long long)(t - start));
                    break;
                case QVC_EVENT_REFUSED:
                    printf("refused: %s (%d)\n", qvc_refusal_text(e.refusal), e.refusal);
                    exit_code = 3;
                    /* Leaves the switch and not the drain: later events of this pass are still
                       printed, and the loop ends at its next test. */
                    stop_flag = 1;
                    break;
                case QVC_EVENT_NO_ANSWER:
                    printf("no answer: %s\n", qvc_error_text(e.error));
                    exit_code = 3;
                    stop_flag = 1;
                    break;
                case QVC_EVENT_ROOM_LIST: {
                    uint16_t total = 0;
                    const size_t n = qvc_room_list_size(client, &total);
                    printf("rooms %u\n", total);
                    for (size_t k = 0; k < n; ++k) {
                        qvc_room_entry r;
                        r.size = sizeof r;
                        if (qvc_room_list_entry(client, k, &r) != QVC_OK) continue;
                        /* Titles are chosen by other people, so control characters are escaped
                           before they reach the terminal. */
                        tool_printable(r.title, strlen(r.title), shown, sizeof shown);
                        printf("room %s players %u/%u flags %u title %s\n", r.room_code, r.player_count,
                               r.max_players, r.flags, shown);
                    }
                    stop_flag = 1;
                    break;
                }
                case QVC_EVENT_PLAYER_JOINED:
                    /* The members a join reply names were introduced by our join; later ones when they came. */
                    if (!join_batch) introduced_at[e.slot] = t;
                    /* A slot can pass to another player, who must get "first" lines of their own. */
                    first_seen[e.slot] = 0;
                    printf("player %u joined %s\n", e.slot, text);
                    break;
                case QVC_EVENT_PLAYER_LEFT:
                    /* The time is the monotonic clock's, comparable between processes. */
                    printf("player %u left %s at %llu\n", e.slot,
                           e.reason == QVC_LEFT_TIMED_OUT ? "timed-out" : e.reason == QVC_LEFT_REPLACED ? "replaced" : "goodbye",
                           (unsigned long long)t);
                    break;
                case QVC_EVENT_PEER_SECURE:
                    printf("secure %u after %llu ms\n", e.slot, (unsigned long long)(t - introduced_at[e.slot]));
                    break;
                case QVC_EVENT_ROOM_UNLISTED: printf("room unlisted\n"); break;
                case QVC_EVENT_PATH:
                    /* Forgetting the paths seen makes the next datagram print a "first" line
                       again, which shows how long after the change traffic really flowed. */
                    first_seen[e.slot] = 0;
                    if (e.path == QVC_PATH_DIRECT) {
                        printf("path %u direct %s after %llu ms\n", e.slot, text,
                               (unsigned long long)(t - introduced_at[e.slot]));
                    } else {
                        printf("path %u %s after %llu ms\n", e.slot, path_name(e.path),
                               (unsigned long long)(t - introduced_at[e.slot]));
                    }
                    break;
                case QVC_EVENT_THROTTLED: printf("throttled %u\n", e.slot); break;
                case QVC_EVENT_ROOM_GONE:
                    if (e.error == QVC_ERR_REFUSED) printf("room gone: %s\n", qvc_refusal_text(e.refusal));
                    else printf("room gone: %s\n", qvc_error_text(e.error));
                    /* Stops the ticks and keeps the queue below from being sent into a room that
                       no longer exists. */
                    in_room = 0;
                    exit_code = 4;
                    stop_flag = 1;
                    break;
                case QVC_EVENT_SERVER_SILENT: printf("server silent\n"); break;
                case QVC_EVENT_SERVER_BACK: printf("server back public %s\n", text); break;
                case QVC_EVENT_OVERFLOW: printf("events lost %u\n", e.count); break;
                default: break;
            }
        }
        if (in_room && queued_count > 0) {
            /* The room is joined and its players are known: the waiting lines go now. */
            const uint64_t t = qvc_now_ms();
            /* Runs after the event drain, in the order the lines were typed. A line that fails is
               reported and not tried again, as the count is cleared afterwards. */
            for (int k = 0; k < queued_count; ++k) {
                const int r = qvc_send(client, 255, QVC_CHANNEL_UNRELIABLE, (const uint8_t*)queued[k], queued_size[k], t);
                if (r != QVC_OK) printf("send: %s\n", qvc_error_text(r));
            }
            queued_count = 0;
        }
        qvc_message_info info;
        info.size = sizeof info;
        int got;
        /* A cut message is still a message, so it is printed with its real size. Any other result,
           such as nothing left to read, ends the drain. */
        while ((got = qvc_recv(client, &info, data, sizeof data)) == QVC_OK || got == QVC_ERR_TRUNCATED) {
            const uint64_t t = qvc_now_ms();
            const uint8_t from = info.from_slot;
            /* The value becomes a bit number below, so one outside 0 to 2 is treated as 0. Path 2,
               for example, sets bit value 4. */
            const int path = info.path >= 0 && info.path <= 2 ? info.path : 0;
            /* The first datagram by each path since the path last changed. */
            if (!(first_seen[from] & (1 << path))) {
                first_seen[from] |= 1 << path;
                printf("first %u %s %llu ms\n", from, path_name(path), (unsigned long long)(t - introduced_at[from]));
            }
            /* For a cut message message_size is the full length, larger than the buffer, so the
               count is limited to the bytes actually held. */
            const size_t n = info.message_size < sizeof data ? info.message_size : sizeof data;
            tool_printable((const char*)data, n, shown, sizeof shown);
            if (got == QVC_ERR_TRUNCATED) {
                printf("data %u %s: %s (cut from %zu bytes)\n", from, path_name(path), shown, info.message_size);
            } else {
                printf("data %u %s: %s\n", from, path_name(path), shown);
            }
        }
    }
    if (hosting || joining) {
        /* Figures are read before leaving, while the links to the other players still exist. */
        print_stats(client);
        qvc_leave(client, qvc_now_ms());
        /* Leaving hands its goodbyes to the client; this last pump, with no wait, gives them a
           chance to go out before the client is destroyed. */
        qvc_socket_pump(sock, client, 0);
    }
    qvc_destroy(client);
    qvc_socket_close(sock);
    return exit_code;
}
