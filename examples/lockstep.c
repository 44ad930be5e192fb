/*
 * lockstep: a small lockstep game on libquorvane-client.
 *
 *   lockstep SERVER[:PORT] [--players N] [--turns N] [--loss PERMILLE] [--seed N]
 *
 * N players (2 to 4, default 4) in one process, each with its own client and
 * socket on 127.0.0.1: the first hosts a room, the others join it by its code.
 * Every 100 ms each player sends its command for the next turn to every other
 * player on the reliable channel, with the checksum of its game state at the
 * last turn it ran. A player runs turn k once it holds every player's command
 * for k, two turns after it was sent (the input delay), applying them in slot
 * order, so every state must stay equal: a checksum that differs from our own
 * for the same turn is a desync. The simulator (off unless --loss) loses that
 * share of every datagram each client sends and receives.
 *
 * Prints one line per player and exits 0 when every turn reached every player
 * in order and no checksum differed; 1 otherwise.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "quorvane_client.h"

#define MAX_PLAYERS 4
#define TURN_MS 100
#define INPUT_DELAY 2
#define HISTORY 64

typedef struct turn_message {
    uint32_t turn;
    uint32_t command;
    uint32_t ran_turn;  /* the last turn the sender ran, and its checksum */
    uint64_t checksum;
} turn_message;

typedef struct player {
    qvc_client* client;
    qvc_socket* socket;
    int slot;
    /* commands[turn % HISTORY][slot] and whether they came */
    uint32_t commands[HISTORY][MAX_PLAYERS];
    uint8_t have[HISTORY][MAX_PLAYERS];
    uint32_t next_from[MAX_PLAYERS]; /* the turn we expect next from each slot */
    uint64_t state;
    uint64_t checksums[HISTORY];     /* our checksum after each turn */
    uint32_t ran;                    /* turns run so far */
    uint32_t sent;                   /* turns sent so far */
    unsigned out_of_order, mismatches, compared;
    uint64_t longest_wait_ms;
    uint64_t waiting_since;
} player;

static uint64_t mix(uint64_t h, uint64_t v) {
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    h *= 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 31);
}

/* A game's command: anything that depends on the player and the turn. */
static uint32_t command_of(int slot, uint32_t turn, uint64_t seed) {
    return (uint32_t)mix(seed, ((uint64_t)slot << 32) | turn);
}

static void put32(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i)); }
static void put64(uint8_t* p, uint64_t v) { for (int i = 0; i < 8; ++i) p[i] = (uint8_t)(v >> (8 * i)); }
static uint32_t get32(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
static uint64_t get64(const uint8_t* p) { return (uint64_t)get32(p) | (uint64_t)get32(p + 4) << 32; }

static int pump_all(player* players, int n, int wait_ms) {
    for (int i = 0; i < n; ++i) {
        if (qvc_socket_pump(players[i].socket, players[i].client, i == n - 1 ? wait_ms : 0) < 0) return -1;
    }
    return 0;
}

static int wait_event(player* p, player* all, int n, int type, qvc_event* out, uint64_t limit_ms) {
    const uint64_t end = qvc_now_ms() + limit_ms;
    while (qvc_now_ms() < end) {
        pump_all(all, n, 5);
        qvc_event e;
        qvc_event_init(&e);
        while (qvc_next_event(p->client, &e) == QVC_OK) {
            if (e.type == type) {
                if (out) *out = e;
                return 1;
            }
            qvc_event_init(&e);
        }
    }
    return 0;
}

static void receive(player* p, int players) {
    uint8_t buf[64];
    qvc_message_info info;
    memset(&info, 0, sizeof info);
    info.size = sizeof info;
    for (;;) {
        const int r = qvc_recv(p->client, &info, buf, sizeof buf);
        if (r == QVC_ERR_NOTHING) return;
        if (r != QVC_OK || info.channel != QVC_CHANNEL_RELIABLE || info.message_size != 20 || info.from_slot >= players) {
            continue;
        }
        turn_message m = {get32(buf), get32(buf + 4), get32(buf + 8), get64(buf + 12)};
        const int from = info.from_slot;
        if (m.turn != p->next_from[from]) ++p->out_of_order;
        p->next_from[from] = m.turn + 1;
        p->commands[m.turn % HISTORY][from] = m.command;
        p->have[m.turn % HISTORY][from] = 1;
        /* Its checksum for a turn we ran too: the same state, or a desync. */
        if (m.ran_turn > 0 && m.ran_turn <= p->ran && p->ran - m.ran_turn < HISTORY) {
            ++p->compared;
            if (p->checksums[(m.ran_turn - 1) % HISTORY] != m.checksum) ++p->mismatches;
        }
    }
}

static void send_turn(player* p, uint64_t seed) {
    const uint32_t turn = p->sent++;
    const uint32_t command = command_of(p->slot, turn, seed);
    p->commands[turn % HISTORY][p->slot] = command;
    p->have[turn % HISTORY][p->slot] = 1;
    uint8_t buf[20];
    put32(buf, turn);
    put32(buf + 4, command);
    put32(buf + 8, p->ran);
    put64(buf + 12, p->ran ? p->checksums[(p->ran - 1) % HISTORY] : 0);
    qvc_send(p->client, 255, QVC_CHANNEL_RELIABLE, buf, sizeof buf, qvc_now_ms());
}

/* Runs every turn that is due and complete. */
static void run_turns(player* p, int players, uint64_t start_ms, uint32_t turns) {
    const uint64_t now = qvc_now_ms();
    while (p->ran < turns && now >= start_ms + (uint64_t)(p->ran + INPUT_DELAY) * TURN_MS) {
        const uint32_t k = p->ran;
        int complete = 1;
        for (int s = 0; s < players; ++s) complete = complete && p->have[k % HISTORY][s];
        if (!complete) {
            if (!p->waiting_since) p->waiting_since = now;
            return;
        }
        if (p->waiting_since) {
            if (now - p->waiting_since > p->longest_wait_ms) p->longest_wait_ms = now - p->waiting_since;
            p->waiting_since = 0;
        }
        for (int s = 0; s < players; ++s) {
            p->state = mix(p->state, p->commands[k % HISTORY][s]);
            p->have[k % HISTORY][s] = 0;
        }
        p->checksums[k % HISTORY] = p->state;
        ++p->ran;
    }
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: lockstep SERVER[:PORT] [--players N] [--turns N] [--loss PERMILLE] [--seed N]\n");
        return 2;
    }
    int players = 4;
    uint32_t turns = 100, loss = 0;
    uint64_t seed = 1;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--players") == 0) players = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--turns") == 0) turns = (uint32_t)atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--loss") == 0) loss = (uint32_t)atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--seed") == 0) seed = strtoull(argv[i + 1], NULL, 10);
    }
    if (players < 2 || players > MAX_PLAYERS || turns == 0) {
        fprintf(stderr, "lockstep: 2 to 4 players and at least one turn\n");
        return 2;
    }
    qvc_config config;
    qvc_config_init(&config);
    if (qvc_resolve(argv[1], &config.server) != QVC_OK) {
        fprintf(stderr, "lockstep: cannot resolve %s\n", argv[1]);
        return 2;
    }
    player all[MAX_PLAYERS];
    memset(all, 0, sizeof all);
    for (int i = 0; i < players; ++i) {
        all[i].socket = qvc_socket_open_at(0x7F000001, 0);
        all[i].client = qvc_create(&config);
        if (!all[i].socket || !all[i].client) {
            fprintf(stderr, "lockstep: cannot open player %d\n", i);
            return 1;
        }
        qvc_endpoint local = {0x7F000001, qvc_socket_port(all[i].socket)};
        qvc_set_private_endpoints(all[i].client, &local, 1);
        if (loss) {
            qvc_simulator sim;
            memset(&sim, 0, sizeof sim);
            sim.size = sizeof sim;
            sim.loss_permille = loss;
            sim.seed = seed + (uint64_t)i;
            qvc_set_simulator(all[i].client, &sim);
        }
    }

    /* The first player hosts; the others join with the code it got. */
    qvc_room_settings room;
    qvc_room_settings_init(&room);
    room.max_players = (uint8_t)players;
    room.title = "lockstep";
    qvc_host(all[0].client, &room, qvc_now_ms());
    qvc_event hosted;
    if (!wait_event(&all[0], all, players, QVC_EVENT_HOSTED, &hosted, 15000)) {
        fprintf(stderr, "lockstep: the room did not open\n");
        return 1;
    }
    for (int i = 1; i < players; ++i) {
        qvc_join(all[i].client, hosted.room_code, NULL, qvc_now_ms());
        if (!wait_event(&all[i], all, players, QVC_EVENT_JOINED, NULL, 15000)) {
            fprintf(stderr, "lockstep: player %d could not join\n", i);
            return 1;
        }
    }
    for (int i = 0; i < players; ++i) all[i].slot = qvc_my_slot(all[i].client);
    /* Everyone knows everyone before the first turn. */
    const uint64_t meet_end = qvc_now_ms() + 15000;
    for (;;) {
        int ready = 1;
        for (int i = 0; i < players; ++i) {
            for (int s = 0; s < players; ++s) {
                qvc_endpoint e;
                if (s != all[i].slot && qvc_path_to(all[i].client, (uint8_t)s, &e) < 0) ready = 0;
            }
        }
        if (ready) break;
        if (qvc_now_ms() > meet_end) {
            fprintf(stderr, "lockstep: the players did not meet\n");
            return 1;
        }
        pump_all(all, players, 5);
    }

    const uint64_t start = qvc_now_ms() + 200;
    const uint64_t give_up = start + (uint64_t)turns * TURN_MS + 20000;
    for (;;) {
        const uint64_t now = qvc_now_ms();
        int done = 1;
        for (int i = 0; i < players; ++i) {
            player* p = &all[i];
            while (p->sent < turns && now >= start + (uint64_t)p->sent * TURN_MS) send_turn(p, seed);
            receive(p, players);
            run_turns(p, players, start, turns);
            done = done && p->ran == turns;
        }
        if (done || now > give_up) break;
        pump_all(all, players, 2);
    }

    int ok = 1;
    for (int i = 0; i < players; ++i) {
        player* p = &all[i];
        qvc_link_stats st;
        memset(&st, 0, sizeof st);
        st.size = sizeof st;
        qvc_link_stats_get(p->client, (uint8_t)(p->slot == 0 ? 1 : 0), &st);
        printf("player %d: ran %u of %u turns, %u checksums compared, %u mismatches, %u out of order, "
               "longest stall %llu ms, rtt %u ms, loss out %u permille\n",
               p->slot, p->ran, turns, p->compared, p->mismatches, p->out_of_order,
               (unsigned long long)p->longest_wait_ms, st.rtt_ms, st.loss_out_permille);
        ok = ok && p->ran == turns && p->mismatches == 0 && p->out_of_order == 0 && p->compared > 0;
    }
    for (int i = 0; i < players; ++i) {
        qvc_leave(all[i].client, qvc_now_ms());
        qvc_socket_pump(all[i].socket, all[i].client, 0);
        qvc_destroy(all[i].client);
        qvc_socket_close(all[i].socket);
    }
    printf("%s\n", ok ? "lockstep: every turn everywhere, in order, states equal" : "lockstep: FAILED");
    return ok ? 0 : 1;
}
