// Sealing and opening one peer datagram (ChaCha20-Poly1305 under the pair's
// direction key, replay window included): the cost every game datagram pays.
#include <benchmark/benchmark.h>

#include <vector>

#include "client/peer_session.hpp"

namespace {

using namespace quorvane;
using namespace quorvane::client;

// The seeds are fixed, so each run starts from the same ones; 1 and 2 give the two ends different
// seeds.
std::array<uint8_t, KEY_SEED_SIZE> seed(uint8_t v) {
    std::array<uint8_t, KEY_SEED_SIZE> s{};
    s.fill(v);
    return s;
}

// Two ends of one session in room 77: the slots are mirrored (0 to 1, 1 to 0), and the constructor
// hands each end the other's public key before anything is sealed.
struct Pair {
    RoomKeys a_keys{seed(1)}, b_keys{seed(2)};
    PeerSession a{77, 0, 1, "secret"}, b{77, 1, 0, "secret"};
    Pair() {
        a.set_peer_key(a_keys, b_keys.public_key());
        b.set_peer_key(b_keys, a_keys.public_key());
    }
};

void BM_Seal(benchmark::State& state) {
    Pair p;
    std::vector<uint8_t> body(static_cast<size_t>(state.range(0)), 0x5A), out(body.size() + SEAL_OVERHEAD);
    for (auto _ : state) benchmark::DoNotOptimize(p.a.seal(SealedKind::data, body, out));
    // Counts body bytes only: a 1200-byte body adds 1200 per pass, without SEAL_OVERHEAD.
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Open(benchmark::State& state) {
    Pair p;
    std::vector<uint8_t> body(static_cast<size_t>(state.range(0)), 0x5A), out(body.size() + SEAL_OVERHEAD);
    std::vector<uint8_t> plain(out.size());
    for (auto _ : state) {
        // Each datagram is new to the receiver, as in a game; the seal is not timed.
        state.PauseTiming();
        // Sealing again overwrites `out`; opening the same bytes twice would time the replay
        // window's refusal instead.
        p.a.seal(SealedKind::data, body, out);
        state.ResumeTiming();
        benchmark::DoNotOptimize(p.b.open(out, plain));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// Times both halves together, so the loop needs no PauseTiming and ResumeTiming, whose own cost
// can blur short timings such as BM_Open's.
void BM_SealAndOpen(benchmark::State& state) {
    Pair p;
    std::vector<uint8_t> body(static_cast<size_t>(state.range(0)), 0x5A), out(body.size() + SEAL_OVERHEAD);
    std::vector<uint8_t> plain(out.size());
    for (auto _ : state) {
        p.a.seal(SealedKind::data, body, out);
        benchmark::DoNotOptimize(p.b.open(out, plain));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_KeyAgreement(benchmark::State& state) {
    RoomKeys a_keys{seed(1)}, b_keys{seed(2)};
    for (auto _ : state) {
        // A new session each pass makes every agreement a first one; its construction is timed,
        // the making of both RoomKeys is not.
        PeerSession s{77, 0, 1, "secret"};
        benchmark::DoNotOptimize(s.set_peer_key(a_keys, b_keys.public_key()));
    }
}

}  // namespace

BENCHMARK(BM_Seal)->Arg(100)->Arg(1200);
BENCHMARK(BM_Open)->Arg(100)->Arg(1200);
BENCHMARK(BM_SealAndOpen)->Arg(100)->Arg(1200);
BENCHMARK(BM_KeyAgreement);
BENCHMARK_MAIN();
