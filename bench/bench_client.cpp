// The client library's own cost per game datagram, sent and received, on the
// direct path and through the relay, seal and open included, without the
// system calls.
#include <benchmark/benchmark.h>

#include <vector>

#include "client/game_client.hpp"
#include "client/link.hpp"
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

    // The host's end of the messages, as a player's library runs it: it
    // acknowledges what the member sends, so the member's window stays open,
    // and it makes the link packets the member receives.
    client::PeerLink link;
    std::vector<uint8_t> plain = std::vector<uint8_t>(70000);
    std::vector<uint8_t> packet = std::vector<uint8_t>(2048);

    // Takes one datagram the member sent (direct, or a RelaySend to the server).
    void take(std::span<const uint8_t> datagram, uint64_t now_ms) {
        std::span<const uint8_t> sealed = datagram;
        if (peek_message_type(datagram) == MessageType::RelaySend) sealed = decode_relay_send(datagram)->payload;
        const auto opened = session.open(sealed, plain);
        if (opened && opened->kind == SealedKind::data) link.on_packet(opened->body, now_ms);
    }
    // The host's next link packet (acknowledgements, and data once queued), sealed; empty when none is due.
    std::vector<uint8_t> next_sealed(uint64_t now_ms) {
        const size_t n = link.next_packet(now_ms, packet);
        if (n == 0) return {};
        return session.seal(SealedKind::data, std::span<const uint8_t>(packet.data(), n));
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
    const bool direct = state.range(0) == 1;
    Host host;
    auto c = member(host, direct);
    const std::vector<uint8_t> payload(static_cast<size_t>(state.range(1)), 0xAB);
    uint64_t now = 10000;
    if (c.send(0, 0, payload, now) != 0 || c.outgoing.empty()) {
        state.SkipWithError("the member sends nothing");
        return;
    }
    c.outgoing.clear();
    // What went out is handed to the host now and then, outside the timing,
    // and its acknowledgements come back, as they would over a link.
    std::vector<std::vector<uint8_t>> sent;
    sent.reserve(64);
    size_t datagrams = 0;
    for (auto _ : state) {
        c.send(0, 0, payload, ++now);
        c.poll(now);  // a paced link sends from the poll
        datagrams += c.outgoing.size();
        while (!c.outgoing.empty()) {
            sent.push_back(std::move(c.outgoing.front().bytes));
            c.outgoing.pop_front();
        }
        if (sent.size() >= 16) {
            state.PauseTiming();
            for (const auto& d : sent) host.take(d, now);
            sent.clear();
            for (auto ack = host.next_sealed(now); !ack.empty(); ack = host.next_sealed(now)) {
                c.receive(direct ? HOST : SERVER, direct ? ack : encode_relay_deliver(0, ack), now);
            }
            c.poll(now);
            while (!c.outgoing.empty()) {
                sent.push_back(std::move(c.outgoing.front().bytes));
                c.outgoing.pop_front();
            }
            state.ResumeTiming();
        }
    }
    if (datagrams == 0) state.SkipWithError("nothing went out");
    state.counters["datagrams_per_send"] =
        benchmark::Counter(static_cast<double>(datagrams) / static_cast<double>(state.iterations()));
    state.SetLabel(direct ? "direct" : "relay");
}
BENCHMARK(BM_ClientSend)->Args({1, 64})->Args({1, 512})->Args({0, 64})->Args({0, 512});

void BM_ClientReceive(benchmark::State& state) {
    const bool direct = state.range(0) == 1;
    Host host;
    auto c = member(host, direct);
    const std::vector<uint8_t> payload(static_cast<size_t>(state.range(1)), 0xCD);
    const Endpoint from = direct ? HOST : SERVER;
    uint64_t now = 20000;
    // The host's datagrams are made ahead, a few at a time, outside the timing;
    // the member's acknowledgements go back to the host meanwhile, so its window stays open.
    std::vector<std::vector<uint8_t>> batch;
    size_t next = 0;
    auto refill = [&] {
        batch.clear();
        next = 0;
        c.poll(now);
        for (const auto& d : c.outgoing) host.take(d.bytes, now);
        c.outgoing.clear();
        for (int i = 0; i < 16; ++i) {
            host.link.queue(0, payload, now);
            auto d = host.next_sealed(now);
            if (d.empty()) break;
            batch.push_back(direct ? d : encode_relay_deliver(0, d));
        }
        ++now;
    };
    refill();
    if (batch.empty()) {
        state.SkipWithError("the host sends nothing");
        return;
    }
    c.receive(from, batch[next++], now);
    if (c.game_data.size() != 1) {
        state.SkipWithError("the member takes nothing");
        return;
    }
    c.game_data.pop_front();
    for (auto _ : state) {
        if (next == batch.size()) {
            state.PauseTiming();
            refill();
            state.ResumeTiming();
            if (batch.empty()) {
                state.SkipWithError("the host's window closed");
                break;
            }
        }
        c.receive(from, batch[next++], now);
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
    std::vector<std::vector<uint8_t>> batch, sent;
    size_t next = 0;
    uint64_t now = 100;
    qvc_message_info info{};
    info.size = sizeof info;
    // Outside the timing, a few at a time: what the member sent reaches the
    // host, and the host's next datagrams (acknowledgements and a message each) are made.
    auto refill = [&] {
        for (const auto& d : sent) host.take(d, now);
        sent.clear();
        batch.clear();
        next = 0;
        for (int i = 0; i < 16; ++i) {
            host.link.queue(0, payload, now);
            auto d = host.next_sealed(now);
            if (d.empty()) break;
            batch.push_back(std::move(d));
        }
        ++now;
    };
    for (auto _ : state) {
        if (next == batch.size()) {
            state.PauseTiming();
            refill();
            state.ResumeTiming();
            if (batch.empty()) {
                state.SkipWithError("the host's window closed");
                break;
            }
        }
        qvc_send(c, 0, QVC_CHANNEL_UNRELIABLE, payload.data(), payload.size(), now);
        const auto& incoming = batch[next++];
        qvc_receive(c, from_host, incoming.data(), incoming.size(), now);
        while (qvc_next_datagram(c, &to, buffer, sizeof buffer, &size, &ttl) == QVC_OK) sent.emplace_back(buffer, buffer + size);
        qvc_recv(c, &info, buffer, sizeof buffer);
        benchmark::DoNotOptimize(buffer[0]);
    }
    state.SetLabel("one sent and one received, 64 bytes");
    qvc_destroy(c);
}
BENCHMARK(BM_ClientCApiRoundTrip);

}  // namespace

BENCHMARK_MAIN();
