// The --query client of the built binary against fake servers on 127.0.0.1.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "protocol/framing.hpp"
#include "protocol/messages.hpp"
#include "server_process.hpp"
#include "udp_peer.hpp"

namespace quorvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<uint8_t> status_reply(std::string_view text) { return encode_status_reply(text); }

// A fake server: a socket that the query is pointed at.
struct QueryRun {
    UdpPeer fake;
    std::unique_ptr<ServerProcess> query;

    explicit QueryRun(const ServerProcess::Options& options = {}) {
        if (fake.ok()) {
            query = std::make_unique<ServerProcess>(
                std::vector<std::string>{"--query", "127.0.0.1:" + std::to_string(fake.port())}, options);
        }
    }
    std::string target() const { return "127.0.0.1:" + std::to_string(fake.port()); }

    // The next request from the query client, checked to be a bare StatusRequest.
    std::optional<Received> next_request(int timeout_ms) {
        auto r = fake.receive(timeout_ms);
        if (r) {
            EXPECT_EQ(r->bytes, encode_status_request());
        }
        return r;
    }
};

TEST(QueryE2e, NoAnswerAfterThreeRequestsAboutASecondApart) {
    QueryRun run;
    ASSERT_TRUE(run.query && run.query->started());
    std::vector<Clock::time_point> arrivals;
    while (arrivals.size() < 4) {
        auto r = run.next_request(arrivals.empty() ? 3000 : 1800);
        if (!r) break;
        arrivals.push_back(Clock::now());
    }
    ASSERT_EQ(arrivals.size(), 3u);
    for (size_t i = 1; i < arrivals.size(); ++i) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(arrivals[i] - arrivals[i - 1]);
        EXPECT_GE(gap.count(), 900);
        EXPECT_LE(gap.count(), 1500);
    }
    EXPECT_EQ(run.query->wait_exit(3000), 1);
    EXPECT_EQ(run.query->err(), "no answer from " + run.target() + "\n");
    EXPECT_EQ(run.query->out(), "");
}

TEST(QueryE2e, AnAnswerToTheThirdRequestIsEnough) {
    QueryRun run;
    ASSERT_TRUE(run.query && run.query->started());
    std::optional<Received> request;
    for (int i = 0; i < 3; ++i) {
        request = run.next_request(3000);
        ASSERT_TRUE(request) << "request " << i + 1;
    }
    run.fake.send(request->from, status_reply("third time lucky\n"));
    EXPECT_EQ(run.query->wait_exit(3000), 0);
    EXPECT_EQ(run.query->out(), "third time lucky\n");
    EXPECT_EQ(run.query->err(), "");
}

TEST(QueryE2e, WrongSourcesTypesAndMalformedRepliesAreSkipped) {
    QueryRun run;
    ASSERT_TRUE(run.query && run.query->started());
    auto request = run.next_request(3000);
    ASSERT_TRUE(request);
    const Endpoint client = request->from;

    UdpPeer other_port;  // same address, another port
    other_port.send(client, status_reply("from another port\n"));

    MessageWriter list(MessageType::RoomList);  // right source, wrong type
    list.write_string("EU");
    run.fake.send(client, list.finish());

    std::vector<uint8_t> short_text = status_reply(std::string(100, 'x'));
    short_text.pop_back();  // announces 100 bytes, carries 99
    run.fake.send(client, short_text);

    std::vector<uint8_t> bad_magic = status_reply("bad magic\n");
    bad_magic[0] = 'X';
    run.fake.send(client, bad_magic);

    run.fake.send(client, status_reply("the right one\n"));
    EXPECT_EQ(run.query->wait_exit(3000), 0);
    EXPECT_EQ(run.query->out(), "the right one\n");
    // Everything arrived within the first attempt: no second request.
    EXPECT_FALSE(run.fake.receive(100));
}

TEST(QueryE2e, ReportEndsAtANulByte) {
    QueryRun run;
    ASSERT_TRUE(run.query && run.query->started());
    auto request = run.next_request(3000);
    ASSERT_TRUE(request);
    run.fake.send(request->from, status_reply(std::string("status=ok\n\0hidden\n", 18)));
    EXPECT_EQ(run.query->wait_exit(3000), 0);
    EXPECT_EQ(run.query->out(), "status=ok\n");
}

TEST(QueryE2e, AReportThatCannotBeWrittenIsAFailure) {
    ServerProcess::Options to_full_disk;
    to_full_disk.stdout_path = "/dev/full";
    QueryRun run(to_full_disk);
    ASSERT_TRUE(run.query && run.query->started());
    auto request = run.next_request(3000);
    ASSERT_TRUE(request);
    run.fake.send(request->from, status_reply("status=ok\n"));
    EXPECT_EQ(run.query->wait_exit(3000), 1);
    EXPECT_EQ(run.query->err(), "cannot write the status report\n");
}

TEST(QueryE2e, MalformedTargetsFailAtOnce) {
    for (const std::string target : {"", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", ":47200", "127.0.0.1:+80"}) {
        SCOPED_TRACE(target);
        std::vector<std::string> args = {"--query"};
        if (!target.empty()) args.push_back(target);
        const auto started = Clock::now();
        const RunResult r = run_server_binary(args);
        EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(900));
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "bad address \"" + target + "\" (HOST or HOST:PORT)\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST(QueryE2e, ATargetWithoutPortAsksTheDefaultPort) {
    UdpPeer fake(47200);
    if (!fake.ok()) GTEST_SKIP() << "port 47200 is in use here";
    ServerProcess query({"--query", "127.0.0.1"});
    auto request = fake.receive(3000);
    ASSERT_TRUE(request);
    fake.send(request->from, status_reply("default port\n"));
    EXPECT_EQ(query.wait_exit(3000), 0);
    EXPECT_EQ(query.out(), "default port\n");
}

}  // namespace
}  // namespace quorvane::testing
