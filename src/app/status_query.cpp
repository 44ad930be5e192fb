#include "app/status_query.hpp"

#include <memory>
#include <string>
#include <vector>

#include "app/clock.hpp"
#include "net/address.hpp"
#include "net/endpoint.hpp"
#include "net/udp_socket.hpp"
#include "protocol/framing.hpp"
#include "protocol/messages.hpp"

namespace quorvane {

namespace {

// The report as it came, up to a NUL byte if it holds one.
bool write_report(const std::string& text, std::FILE* out) {
    const size_t length = text.find('\0') == std::string::npos ? text.size() : text.find('\0');
    if (length > 0 && std::fwrite(text.data(), 1, length, out) != length) {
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
            while (socket->receive(from, bytes)) {
                // Replies carry no request number: any acceptable one answers the query.
                if (from != server) {
                    continue;
                }
                const auto type = peek_message_type(bytes);
                if (!type || *type != MessageType::StatusReply) {
                    continue;
                }
                std::string text;
                try {
                    text = decode_status_reply(bytes);
                } catch (const DecodeError&) {
                    continue;
                }
                if (!write_report(text, out)) {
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
