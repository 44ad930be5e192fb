// The --query client of the built binary against fake servers on 127.0.0.1.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "one_game.hpp"
#include "protocol/framing.hpp"
#include "protocol/messages.hpp"
#include "server_process.hpp"
#include "udp_peer.hpp"

namespace quorvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A std::string argument converts to a view of its full length, so NUL bytes inside the text reach
// the encoder too.
std::vector<uint8_t> status_reply(std::string_view text) { return encode_status_reply(text); }

// A fake server: a socket that the query is pointed at.
struct QueryRun {
    // Declared before the query so that the socket has its port before the process starts. Members
    // are destroyed in reverse order, so the process object goes first.
    UdpPeer fake;
    // Stays null when the fake server has no usable socket, which is why tests check the pointer
    // before they call started().
    std::unique_ptr<ServerProcess> query;

    // The port is put on the command line, so a request that arrives before the test starts to
    // receive waits in the socket's buffer instead of being lost.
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
            // A mismatch is recorded without ending the test, and the request is still returned so
            // that the caller can answer its sender.
            EXPECT_EQ(r->bytes, encode_status_request());
        }
        return r;
    }
};

TEST(QueryE2e, NoAnswerAfterThreeRequestsAboutASecondApart) {
    QueryRun run;
    ASSERT_TRUE(run.query && run.query->started());
    std::vector<Clock::time_point> arrivals;
    // Room for a fourth arrival lets one request too many show up in the count below. With the
    // right behaviour the loop ends by the break, after a wait that brings nothing.
    while (arrivals.size() < 4) {
        // The first wait also covers the start of the process. The later 1800 ms lie above the
        // 1500 ms allowed below, so a request that is somewhat late is still measured as a gap
        // that is too long.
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
    // Each pass replaces the request, so the reply goes to the sender of the third one, and the
    // first two stay unanswered.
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

    // Only the port differs from the real server's endpoint, so a check of the address alone would
    // let this reply through.
    UdpPeer other_port;  // same address, another port
    other_port.send(client, status_reply("from another port\n"));

    MessageWriter list(MessageType::RoomList);  // right source, wrong type
    list.write_string("EU");
    run.fake.send(client, list.finish());

    std::vector<uint8_t> short_text = status_reply(std::string(100, 'x'));
    short_text.pop_back();  // announces 100 bytes, carries 99
    run.fake.send(client, short_text);

    // Only the first byte is changed; the rest is an ordinary status reply.
    std::vector<uint8_t> bad_magic = status_reply("bad magic\n");
    bad_magic[0] = 'X';
    run.fake.send(client, bad_magic);

    // Sent last, so the client has to pass over the bad replies before it. Each status text
    // differs, so the output would tell which one was wrongly taken.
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
    // The length is given because a plain C string would end at the NUL: 10 bytes up to the line
    // feed, 1 for the NUL and 7 for the hidden line make 18.
    run.fake.send(request->from, status_reply(std::string("status=ok\n\0hidden\n", 18)));
    EXPECT_EQ(run.query->wait_exit(3000), 0);
    EXPECT_EQ(run.query->out(), "status=ok\n");
}

TEST(QueryE2e, AReportThatCannotBeWrittenIsAFailure) {
    ServerProcess::Options to_full_disk;
    // On Linux each write to this device fails with "no space left", so a valid answer arrives but
    // cannot be printed.
    to_full_disk.stdout_path = "/dev/full";
    QueryRun run(to_full_disk);
    ASSERT_TRUE(run.query && run.query->started());
    auto request = run.next_request(3000);
    ASSERT_TRUE(request);
    run.fake.send(request->from, status_reply("status=ok\n"));
    EXPECT_EQ(run.query->wait_exit(3000), 1);
    EXPECT_EQ(run.query->err(), "cannot write the status report\n");
}

// Hostile reports, as a forged reply or a player's map name can carry them,
// and what a terminal must be shown of each.
struct HostileReport {
    const char* name;
    std::string report;
    std::string on_terminal;
};

// The cases separate real C1 controls from ordinary text: \xC2\x9B is an encoded control and is
// escaped, while \xD1\x8E is a letter whose second byte merely lies in the C1 range and must pass
// unchanged.
const std::vector<HostileReport>& hostile_reports() {
    // Some literals are split, as in "\x9B" "2J", because a hex escape takes in every hex digit
    // that follows it. In the last case the length 17 takes in the NUL at index 14 and two bytes
    // after it, which must not be printed.
    static const std::vector<HostileReport> cases = {
        {"window title and clear screen", "status=ok\n\x1B]0;owned\x07\x1B[2J\n", "status=ok\n\\x1B]0;owned\\x07\\x1B[2J\n"},
        {"a line overwritten by CR", "status=ok\rstatus=fine\n", "status=ok\\x0Dstatus=fine\n"},
        {"DEL and single-byte C1 (CSI, OSC)", "top_map_1=3:Du\x7Fne\x9B" "2J\x9D" "0;x\n",
         "top_map_1=3:Du\\x7Fne\\x9B2J\\x9D0;x\n"},
        {"C1 in UTF-8 (CSI, NEL)", "top_map_1=1:\xC2\x9B" "31mred\xC2\x85\n", "top_map_1=1:\\xC2\\x9B31mred\\xC2\\x85\n"},
        {"UTF-8 names and tabs are left alone", "top_map_1=2:A\xC3\xB1" "ejo \xE2\x82\xAC\t\xD0\x94\xD1\x8E\xD0\xBD\xD0\xB0\n",
         "top_map_1=2:A\xC3\xB1" "ejo \xE2\x82\xAC\t\xD0\x94\xD1\x8E\xD0\xBD\xD0\xB0\n"},
        {"a NUL still ends the output", std::string("status=ok\n\x1B[2J\0\x1B[2J", 17), "status=ok\n\\x1B[2J"},
    };
    return cases;
}

// Runs one query against a fake server that answers the first request with `report`.
RunResult query_answered_with(const std::string& report, const ServerProcess::Options& options) {
    QueryRun run(options);
    RunResult result;
    if (!run.query || !run.query->started()) return result;
    auto request = run.next_request(3000);
    // Without a request nothing is sent, but the exit is still awaited, so the client's own error
    // text reaches the caller's checks.
    if (request) run.fake.send(request->from, status_reply(report));
    result.exit_code = run.query->wait_exit(3000);
    result.out = run.query->out();
    result.err = run.query->err();
    return result;
}

TEST(QueryE2e, OnATerminalControlBytesAreShownEscaped) {
    ServerProcess::Options terminal;
    terminal.stdout_terminal = true;
    for (const auto& c : hostile_reports()) {
        SCOPED_TRACE(c.name);
        const RunResult r = query_answered_with(c.report, terminal);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, c.on_terminal);
    }
}

TEST(QueryE2e, ToAPipeTheReportStaysUnchanged) {
    for (const auto& c : hostile_reports()) {
        SCOPED_TRACE(c.name);
        const RunResult r = query_answered_with(c.report, {});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // Without a NUL, find returns npos and substr keeps the whole report. The last case is cut
        // to its first 14 bytes, with the escape byte left raw.
        EXPECT_EQ(r.out, c.report.substr(0, c.report.find('\0')));
    }
}

// Sockets that share one port on 127.0.0.1 (SO_REUSEPORT), so that several
// threads can send from the address the query takes for its server's.
class SharedPortSockets {
public:
    // The first socket binds to port 0 and lets the kernel choose; port_ then holds that number,
    // so the following sockets bind to the same one. Any early return leaves ok_ false.
    explicit SharedPortSockets(int count) {
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return;
            // Stored before the bind, so that the destructor also closes a socket whose bind
            // failed.
            fds_.push_back(fd);
            // Linux wants the option on every socket that shares the port, the first included, and
            // before its bind.
            const int on = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(port_);
            local.sin_addr.s_addr = htonl(LOOPBACK);
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return;
            socklen_t length = sizeof local;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
            port_ = ntohs(local.sin_port);
        }
        ok_ = true;
    }
    ~SharedPortSockets() {
        for (int fd : fds_) ::close(fd);
    }
    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }
    const std::vector<int>& fds() const { return fds_; }

    // The source of the first datagram on any of the sockets within `timeout_ms`.
    std::optional<sockaddr_in> first_sender(int timeout_ms) {
        // The kernel picks which of the sharing sockets gets a datagram, so all of them have to be
        // watched.
        std::vector<pollfd> polled;
        for (int fd : fds_) polled.push_back(pollfd{fd, POLLIN, 0});
        // Covers both a timeout (0) and a failed poll (-1).
        if (::poll(polled.data(), polled.size(), timeout_ms) <= 0) return std::nullopt;
        for (const pollfd& p : polled) {
            if ((p.revents & POLLIN) == 0) continue;
            sockaddr_in from{};
            socklen_t length = sizeof from;
            // One byte is enough: only the sender's address is wanted, and the rest of the
            // datagram is dropped.
            char byte;
            if (::recvfrom(p.fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&from), &length) >= 0) return from;
        }
        return std::nullopt;
    }

private:
    std::vector<int> fds_;
    uint16_t port_ = 0;
    bool ok_ = false;
};

TEST(QueryE2e, AFloodToItsSocketCannotHoldTheQueryPastItsDeadline) {
    SharedPortSockets server(2);
    ASSERT_TRUE(server.ok());
    const std::string target = "127.0.0.1:" + std::to_string(server.port());
    ServerProcess query({"--query", target});
    const auto client = server.first_sender(3000);
    ASSERT_TRUE(client);

    // From the server's own endpoint, of the right type, and each one failing
    // to decode only at its end: the query has to look at every one. Sent in
    // batches from two threads, faster than one reader can drain them, and
    // for at most 12 s in case the query never stops.
    std::vector<uint8_t> flood = status_reply(std::string(200, 'x'));
    flood.pop_back();
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int fd : server.fds()) {
        // The socket and the address are copied into each thread, while stop and flood are shared
        // by reference and must outlive the threads, which the join below ensures.
        senders.emplace_back([&stop, &flood, fd, to = *client] {
            std::vector<mmsghdr> batch(64);
            iovec piece{flood.data(), flood.size()};
            // All 64 headers point at the same piece, so one system call sends 64 copies of the
            // datagram.
            for (mmsghdr& m : batch) {
                m.msg_hdr = msghdr{};
                // The captured address is const and msg_name is not; sending only reads it.
                m.msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
                m.msg_hdr.msg_namelen = sizeof to;
                m.msg_hdr.msg_iov = &piece;
                m.msg_hdr.msg_iovlen = 1;
            }
            const auto until = Clock::now() + std::chrono::seconds(12);
            while (!stop.load() && Clock::now() < until) {
                ::sendmmsg(fd, batch.data(), static_cast<unsigned>(batch.size()), 0);
            }
        });
    }
    // Three attempts of one second each, plus a generous margin for a busy machine.
    const int code = query.wait_exit(8000);
    // The threads are stopped and joined before any check, since destroying a std::thread that is
    // still joinable ends the process. The senders' 12 s outlast the 8 s wait, so the flood does
    // not run dry before the verdict.
    stop = true;
    for (auto& s : senders) s.join();
    EXPECT_EQ(code, 1) << "the query was still running";
    EXPECT_EQ(query.err(), "no answer from " + target + "\n");
}

TEST(QueryE2e, APlayersMapNameReachesATerminalEscaped) {
    uint16_t port = 0;
    auto server = start_server({}, port);
    ASSERT_TRUE(server);
    const std::string map = "Du\x7Fne\xC2\x9B" "2J\x9B" "2J";  // DEL, C1 in UTF-8, C1 alone
    // Waits for the server's RoomState, so the game has been taken in before the query asks for
    // the report.
    ASSERT_TRUE(count_one_game(port, map));

    ServerProcess::Options terminal;
    terminal.stdout_terminal = true;
    const RunResult shown = run_server_binary({"--query", "127.0.0.1:" + std::to_string(port)}, 10000, terminal);
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    // The leading line feed ties the match to the start of a line; the 1 before the colon is the
    // single game just hosted.
    EXPECT_NE(shown.out.find("\ntop_map_1=1:Du\\x7Fne\\xC2\\x9B2J\\x9B2J\n"), std::string::npos) << shown.out;
    const RunResult piped = run_server_binary({"--query", "127.0.0.1:" + std::to_string(port)});
    EXPECT_NE(piped.out.find("\ntop_map_1=1:" + map + "\n"), std::string::npos) << piped.out;
    server->send_signal(SIGTERM);
    EXPECT_EQ(server->wait_exit(3000), 0);
}

TEST(QueryE2e, MalformedTargetsFailAtOnce) {
    // Covers a missing port, zero, 65536 (one above the largest port), an empty host and a port
    // with a sign.
    for (const std::string target : {"", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", ":47200", "127.0.0.1:+80"}) {
        SCOPED_TRACE(target);
        std::vector<std::string> args = {"--query"};
        // The empty case passes --query with no value at all, and the message then quotes an empty
        // address.
        if (!target.empty()) args.push_back(target);
        const auto started = Clock::now();
        const RunResult r = run_server_binary(args);
        // The limit is below the one second an unanswered attempt takes, so a client that sent a
        // request and waited would fail here.
        EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(900));
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "bad address \"" + target + "\" (HOST or HOST:PORT)\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST(QueryE2e, ATargetWithoutPortAsksTheDefaultPort) {
    // The default port is fixed, so this test depends on it being free and is skipped when another
    // process holds it.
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
