#include "app/status_query.hpp"

#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/clock.hpp"
#include "text/terminal_text.hpp"
#include "net/address.hpp"
#include "net/endpoint.hpp"
#include "net/udp_socket.hpp"
#include "protocol/framing.hpp"
#include "protocol/messages.hpp"

namespace quorvane {

namespace {

// The report up to a NUL byte if it holds one: unchanged for a script, with
// its control bytes escaped for a terminal, where a forged reply (or a map
// name a player chose) could otherwise send escape sequences.
bool write_report(const std::string& text, std::FILE* out) {
    std::string_view report(text);
    report = report.substr(0, report.find('\0'));
    std::string escaped;
    if (::isatty(::fileno(out)) == 1) {
        escaped = escape_terminal_controls(report);
        report = escaped;
    }
    if (!report.empty() && std::fwrite(report.data(), 1, report.size(), out) != report.size()) {
        return false;
    }
    return std::fflush(out) == 0;
}

}  // namespace

int run_status_query(std::string_view target, std::FILE* out, std::FILE* err) {
    Endpoint server;
    std::string error;
    if (!resolve_address(target, QUERY_DEFAULT_PORT, server, error)) {
        std::fprintf(err, "%s\n", error.c_str());
        return 1;
    }
    auto socket = std::make_unique<UdpSocket>();
    if (!socket->open_socket(0, error, 0)) {
        std::fprintf(err, "%s\n", error.c_str());
        return 1;
    }

    const std::vector<uint8_t> request = encode_status_request();
    Endpoint from;
    std::vector<uint8_t> bytes;
    for (int attempt = 1; attempt <= QUERY_ATTEMPTS; ++attempt) {
        socket->send(server, request);
        socket->flush();
        const uint64_t deadline = monotonic_ms() + QUERY_WAIT_MS;
        while (monotonic_ms() < deadline) {
            if (!socket->wait_readable(QUERY_POLL_MS)) {
                continue;
            }
            // The clock is read per datagram: a flood to this socket must not
            // hold the query past its deadline.
            while (monotonic_ms() < deadline && socket->receive(from, bytes)) {
                // Replies carry no request number: any acceptable one answers the query.
                if (from != server) {
                    continue;
                }
                const auto type = peek_message_type(bytes);
                if (!type || *type != MessageType::StatusReply) {
                    continue;
                }
                const auto reply = decode_status_reply(bytes);
                if (!reply) {
                    continue;  // malformed: go on waiting
                }
                if (!write_report(reply->text, out)) {
                    std::fprintf(err, "cannot write the status report\n");
                    return 1;
                }
                return 0;
            }
        }
    }
    std::fprintf(err, "no answer from %s\n", endpoint_to_text(server).c_str());
    return 1;
}

int run_status_query(std::string_view target) {
    return run_status_query(target, stdout, stderr);
}

}  // namespace quorvane
