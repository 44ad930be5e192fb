// The client library's own cost per game datagram, sent and received, on the
// direct path and through the relay, without the system calls.
#include <benchmark/benchmark.h>

#include <vector>

#include "protocol/messages.hpp"
#include "client/game_client.hpp"
#include "protocol/peer_wire.hpp"
#include "quorvane_client.h"

namespace {

using namespace quorvane;

constexpr Endpoint SERVER{0x0A000001, 47200};
constexpr Endpoint HOST{0xCB007106, 40000};
constexpr uint64_t ROOM_ID = 77;

// A member in slot 1 of a two-player room, with the path to the host decided.
client::GameClient member(bool direct) {
    client::ClientConfig config;
    config.server = SERVER;
    // The relay budget is not what is measured here.
    config.relay.packets_per_s = 1u << 30;
    config.relay.kbps = 1u << 30;
    config.relay.burst_kb = 1u << 30;
    client::GameClient c(config);
    c.join("ABCDEF", 0, 0);
    JoinReply r;
    r.room_code = "ABCDEF";
    r.slot = 1;
    r.room_id = ROOM_ID;
    r.host_endpoint = HOST;
    c.receive(SERVER, encode_join_reply(r), 0);
    uint32_t token = 0;
    for (const auto& d : c.outgoing) {
        if (auto m = decode_peer(d.bytes)) token = m->token;
    }
    c.outgoing.clear();
    if (direct) {
        c.receive(HOST, encode_peer_probe(PeerKind::Answer, 0, 1, peer_nonce(ROOM_ID, 0, 1), token), 0);
    } else {
        c.poll(10000);
    }
    c.outgoing.clear();
    c.events.clear();
    return c;
}

void BM_ClientSend(benchmark::State& state) {
    auto c = member(state.range(0) == 1);
    const std::vector<uint8_t> payload(static_cast<size_t>(state.range(1)), 0xAB);
    uint64_t now = 10000;
    if (c.send(0, 0, payload, now) != 0 || c.outgoing.size() != 1) {
        state.SkipWithError("the member sends nothing");
        return;
    }
    c.outgoing.pop_front();
    for (auto _ : state) {
        c.send(0, 0, payload, ++now);
        benchmark::DoNotOptimize(c.outgoing.front().bytes.data());
        c.outgoing.pop_front();
    }
    state.SetLabel(state.range(0) == 1 ? "direct" : "relay");
}
BENCHMARK(BM_ClientSend)->Args({1, 64})->Args({1, 512})->Args({0, 64})->Args({0, 512});

void BM_ClientReceive(benchmark::State& state) {
    const bool direct = state.range(0) == 1;
    auto c = member(direct);
    std::vector<uint8_t> datagram;
    encode_peer_header(datagram, PeerKind::Data, 0, 1, peer_nonce(ROOM_ID, 0, 1));
    datagram.resize(datagram.size() + static_cast<size_t>(state.range(1)), 0xCD);
    if (!direct) datagram = encode_relay_deliver(0, datagram);
    const Endpoint from = direct ? HOST : SERVER;
    c.receive(from, datagram, 20000);
    if (c.game_data.size() != 1) {
        state.SkipWithError("the member takes nothing");
        return;
    }
    c.game_data.pop_front();
    for (auto _ : state) {
        c.receive(from, datagram, 20000);
        benchmark::DoNotOptimize(c.game_data.front().payload.data());
        c.game_data.pop_front();
    }
    state.SetLabel(direct ? "direct" : "relay");
}
BENCHMARK(BM_ClientReceive)->Args({1, 64})->Args({1, 512})->Args({0, 64})->Args({0, 512});

// The same through the C API, with its copy into the caller's buffer: a
// member on the direct path sends one datagram and receives one.
void BM_ClientCApiRoundTrip(benchmark::State& state) {
    qvc_config config;
    qvc_config_init(&config);
    config.server = qvc_endpoint{SERVER.address, SERVER.port};
    qvc_client* c = qvc_create(&config);
    qvc_join(c, "ABCDEF", nullptr, 0);
    JoinReply r;
    r.room_code = "ABCDEF";
    r.slot = 1;
    r.room_id = ROOM_ID;
    r.host_endpoint = HOST;
    const auto reply = encode_join_reply(r);
    qvc_receive(c, qvc_endpoint{SERVER.address, SERVER.port}, reply.data(), reply.size(), 0);
    uint8_t buffer[2048];
    qvc_endpoint to{};
    size_t size = 0;
    int ttl = 0;
    uint32_t token = 0;
    while (qvc_next_datagram(c, &to, buffer, sizeof buffer, &size, &ttl) == QVC_OK) {
        if (auto m = decode_peer(std::span<const uint8_t>(buffer, size))) token = m->token;
    }
    const auto answer = encode_peer_probe(PeerKind::Answer, 0, 1, peer_nonce(ROOM_ID, 0, 1), token);
    qvc_receive(c, qvc_endpoint{HOST.address, HOST.port}, answer.data(), answer.size(), 0);
    while (qvc_next_datagram(c, &to, buffer, sizeof buffer, &size, &ttl) == QVC_OK) {
    }
    std::vector<uint8_t> incoming;
    encode_peer_header(incoming, PeerKind::Data, 0, 1, peer_nonce(ROOM_ID, 0, 1));
    incoming.resize(incoming.size() + 64, 0xCD);
    const std::vector<uint8_t> payload(64, 0xAB);
    qvc_message_info info{};
    info.size = sizeof info;
    for (auto _ : state) {
        qvc_send(c, 0, QVC_CHANNEL_UNRELIABLE, payload.data(), payload.size(), 100);
        qvc_next_datagram(c, &to, buffer, sizeof buffer, &size, &ttl);
        qvc_receive(c, qvc_endpoint{HOST.address, HOST.port}, incoming.data(), incoming.size(), 100);
        qvc_recv(c, &info, buffer, sizeof buffer);
        benchmark::DoNotOptimize(buffer[0]);
    }
    state.SetLabel("one sent and one received, 64 bytes");
    qvc_destroy(c);
}
BENCHMARK(BM_ClientCApiRoundTrip);

}  // namespace

BENCHMARK_MAIN();
