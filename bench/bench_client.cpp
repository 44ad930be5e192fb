// The client library's own cost per game datagram, sent and received, on the
// direct path and through the relay, seal and open included, without the
// system calls.
#include <benchmark/benchmark.h>

#include <vector>

#include "client/game_client.hpp"
#include "client/peer_session.hpp"
#include "protocol/peer_wire.hpp"
#include "protocol/messages.hpp"
#include "quorvane_client.h"

namespace {

using namespace quorvane;

constexpr Endpoint SERVER{0x0A000001, 47200};
constexpr Endpoint HOST{0xCB007106, 40000};
constexpr Endpoint ME{0xCB00710A, 40000};
constexpr uint64_t ROOM_ID = 77;

std::array<uint8_t, client::KEY_SEED_SIZE> host_seed() {
    std::array<uint8_t, client::KEY_SEED_SIZE> s{};
    s.fill(3);
    return s;
}

// The host's side (slot 0), with real keys.
struct Host {
    client::RoomKeys keys{host_seed()};
    client::PeerSession session{ROOM_ID, 0, 1, ""};
    // Takes the client's key from its hello among `datagrams`.
    template <typename Datagrams>
    void take_key(const Datagrams& datagrams) {
        for (const auto& d : datagrams) {
            if (peek_message_type(d) != MessageType::RelaySend) continue;
            if (const auto h = decode_hello(decode_relay_send(d)->payload)) session.set_peer_key(keys, h->public_key);
        }
    }
    std::vector<uint8_t> hello() const {
        PeerHello h;
        h.from_slot = 0;
        h.to_slot = 1;
        h.room_id = ROOM_ID;
        h.public_key = keys.public_key();
        const auto b = encode_hello(h);
        return encode_relay_deliver(0, std::vector<uint8_t>(b.begin(), b.end()));
    }
    std::vector<uint8_t> relayed(SealedKind kind, std::span<const uint8_t> body = {}) {
        return encode_relay_deliver(0, session.seal(kind, body));
    }
};

JoinReply reply() {
    JoinReply r;
    r.room_code = "ABCDEF";
    r.slot = 1;
    r.room_id = ROOM_ID;
    r.your_endpoint = ME;
    r.host_endpoint = HOST;
    return r;
}

// A member in slot 1 of a two-player room, keys agreed, the path to the host decided.
client::GameClient member(Host& host, bool direct) {
    client::ClientConfig config;
    config.server = SERVER;
    // The relay budget is not what is measured here.
    config.relay.packets_per_s = 1u << 30;
    config.relay.kbps = 1u << 30;
    config.relay.burst_kb = 1u << 30;
    client::GameClient c(config);
    c.join("ABCDEF", 0, 0);
    c.receive(SERVER, encode_join_reply(reply()), 0);
    std::vector<std::vector<uint8_t>> out;
    for (const auto& d : c.outgoing) out.push_back(d.bytes);
    host.take_key(out);
    c.receive(SERVER, host.hello(), 0);
    c.receive(SERVER, host.relayed(SealedKind::keepalive), 0);
    c.outgoing.clear();
    if (direct) {
        c.receive(HOST, host.session.seal(SealedKind::answer, encode_probe_body({1, HOST})), 0);
    } else {
        c.poll(10000);
    }
    c.outgoing.clear();
    c.events.clear();
    return c;
}

void BM_ClientSend(benchmark::State& state) {
    Host host;
    auto c = member(host, state.range(0) == 1);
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
    Host host;
    auto c = member(host, direct);
    const std::vector<uint8_t> payload(static_cast<size_t>(state.range(1)), 0xCD);
    // Every datagram is new to the client (a repeat would be dropped): they
    // are sealed ahead, in batches, outside the timing.
    std::vector<std::vector<uint8_t>> batch;
    size_t next = 0;
    const Endpoint from = direct ? HOST : SERVER;
    c.receive(from, direct ? host.session.seal(SealedKind::data, payload)
                           : encode_relay_deliver(0, host.session.seal(SealedKind::data, payload)), 20000);
    if (c.game_data.size() != 1) {
        state.SkipWithError("the member takes nothing");
        return;
    }
    c.game_data.pop_front();
    for (auto _ : state) {
        if (next == batch.size()) {
            state.PauseTiming();
            batch.clear();
            for (int i = 0; i < 4096; ++i) {
                auto d = host.session.seal(SealedKind::data, payload);
                batch.push_back(direct ? d : encode_relay_deliver(0, d));
            }
            next = 0;
            state.ResumeTiming();
        }
        c.receive(from, batch[next++], 20000);
        benchmark::DoNotOptimize(c.game_data.front().payload.data());
        c.game_data.pop_front();
    }
    state.SetLabel(direct ? "direct" : "relay");
}
BENCHMARK(BM_ClientReceive)->Args({1, 64})->Args({1, 512})->Args({0, 64})->Args({0, 512});

// The same through the C API, with its copy into the caller's buffer: a
// member on the direct path sends one datagram and receives one.
void BM_ClientCApiRoundTrip(benchmark::State& state) {
    Host host;
    qvc_config config;
    qvc_config_init(&config);
    config.server = qvc_endpoint{SERVER.address, SERVER.port};
    qvc_client* c = qvc_create(&config);
    qvc_join(c, "ABCDEF", nullptr, 0);
    const qvc_endpoint server{SERVER.address, SERVER.port}, from_host{HOST.address, HOST.port};
    const auto joined = encode_join_reply(reply());
    qvc_receive(c, server, joined.data(), joined.size(), 0);
    uint8_t buffer[2048];
    qvc_endpoint to{};
    size_t size = 0;
    int ttl = 0;
    std::vector<std::vector<uint8_t>> out;
    while (qvc_next_datagram(c, &to, buffer, sizeof buffer, &size, &ttl) == QVC_OK) out.emplace_back(buffer, buffer + size);
    host.take_key(out);
    for (const auto& d : {host.hello(), host.relayed(SealedKind::keepalive)}) qvc_receive(c, server, d.data(), d.size(), 0);
    const auto answer = host.session.seal(SealedKind::answer, encode_probe_body({1, HOST}));
    qvc_receive(c, from_host, answer.data(), answer.size(), 0);
    while (qvc_next_datagram(c, &to, buffer, sizeof buffer, &size, &ttl) == QVC_OK) {
    }
    const std::vector<uint8_t> payload(64, 0xAB);
    std::vector<std::vector<uint8_t>> batch;
    size_t next = 0;
    qvc_message_info info{};
    info.size = sizeof info;
    for (auto _ : state) {
        if (next == batch.size()) {
            state.PauseTiming();
            batch.clear();
            for (int i = 0; i < 4096; ++i) batch.push_back(host.session.seal(SealedKind::data, payload));
            next = 0;
            state.ResumeTiming();
        }
        qvc_send(c, 0, QVC_CHANNEL_UNRELIABLE, payload.data(), payload.size(), 100);
        qvc_next_datagram(c, &to, buffer, sizeof buffer, &size, &ttl);
        const auto& incoming = batch[next++];
        qvc_receive(c, from_host, incoming.data(), incoming.size(), 100);
        qvc_recv(c, &info, buffer, sizeof buffer);
        benchmark::DoNotOptimize(buffer[0]);
    }
    state.SetLabel("one sent and one received, 64 bytes");
    qvc_destroy(c);
}
BENCHMARK(BM_ClientCApiRoundTrip);

}  // namespace

BENCHMARK_MAIN();
