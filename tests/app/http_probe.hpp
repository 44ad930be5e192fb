#pragma once
// A raw HTTP/1.1 client for the metrics endpoint's tests: it sends exactly the
// bytes a test gives, well-formed or hostile, from a chosen loopback source
// address, and every read is bounded in time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::testing {

struct HttpReply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    std::string header(const std::string& lower_case_name) const {
        const auto it = headers.find(lower_case_name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// The complete responses at the start of `bytes`, in order; a response cut
// short ends the list. `head`: the responses answer HEAD (no bodies).
inline std::vector<HttpReply> parse_replies(std::string_view bytes, bool head = false) {
    std::vector<HttpReply> replies;
    while (!bytes.empty()) {
        const size_t end = bytes.find("\r\n\r\n");
        if (end == std::string_view::npos || bytes.substr(0, 5) != "HTTP/") break;
        HttpReply reply;
        const std::string_view head_text = bytes.substr(0, end);
        const size_t space = head_text.find(' ');
        if (space == std::string_view::npos) break;
        reply.status = std::atoi(std::string(head_text.substr(space + 1, 3)).c_str());
        size_t line = head_text.find("\r\n");
        while (line != std::string_view::npos) {
            const size_t next = head_text.find("\r\n", line + 2);
            const std::string_view field = head_text.substr(line + 2, next == std::string_view::npos ? next : next - line - 2);
            const size_t colon = field.find(':');
            if (colon != std::string_view::npos) {
                std::string name(field.substr(0, colon));
                for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                std::string_view value = field.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
                reply.headers[name] = std::string(value);
            }
            line = next;
        }
        size_t length = 0;
        if (!head) length = static_cast<size_t>(std::strtoull(reply.header("content-length").c_str(), nullptr, 10));
        if (bytes.size() < end + 4 + length) break;
        reply.body = std::string(bytes.substr(end + 4, length));
        replies.push_back(std::move(reply));
        bytes.remove_prefix(end + 4 + length);
    }
    return replies;
}

// One TCP connection to 127.0.0.1:port, from `source` (host byte order; any
// 127.0.0.0/8 address works on Linux without set-up). Closed at scope end.
class TcpClient {
public:
    explicit TcpClient(uint16_t port, uint32_t source = 0x7F000001, int receive_buffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        timeval timeout{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(source);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) return;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(0x7F000001);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    }
    ~TcpClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    bool connected() const { return connected_; }

    // All of `text`, or false (the peer closed, or 5 s without progress).
    bool send_text(std::string_view text) {
        while (!text.empty()) {
            const ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            text.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // What arrives within `timeout_ms` (less once the peer closes, or once
    // `enough` says the bytes so far will do).
    template <typename Enough>
    std::string receive(int timeout_ms, Enough enough) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        std::string received;
        char chunk[16384];
        while (!closed_ && !enough(received)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n > 0) {
                received.append(chunk, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                closed_ = true;
            }
        }
        return received;
    }
    std::string receive_until_closed(int timeout_ms) {
        return receive(timeout_ms, [](const std::string&) { return false; });
    }
    // Reads until `count` complete responses are in, the peer closes, or time runs out.
    std::vector<HttpReply> receive_replies(size_t count, int timeout_ms, bool head = false) {
        const std::string bytes =
            receive(timeout_ms, [&](const std::string& r) { return parse_replies(r, head).size() >= count; });
        return parse_replies(bytes, head);
    }

    // True once a read has seen the end of the stream (or a reset).
    bool closed_by_peer() const { return closed_; }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
};

// A TCP socket bound to 127.0.0.1 (port 0: any), listening; closed at scope end.
struct TcpListener {
    int fd = -1;
    uint16_t port = 0;
    explicit TcpListener(uint16_t wanted = 0) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x7F000001);
        a.sin_port = htons(wanted);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) return;
        socklen_t len = sizeof a;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) port = ntohs(a.sin_port);
    }
    ~TcpListener() {
        if (fd >= 0) ::close(fd);
    }
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;
};

// A TCP port on 127.0.0.1 that was free a moment ago (0 when none was found).
inline uint16_t free_tcp_port() { return TcpListener().port; }

// GET `path` on a fresh connection (Connection: close); the reply, or nothing
// when none came within `timeout_ms`.
inline std::optional<HttpReply> http_get(uint16_t port, const std::string& path = "/metrics",
                                         int timeout_ms = 5000, uint32_t source = 0x7F000001) {
    TcpClient client(port, source);
    if (!client.connected()) return std::nullopt;
    if (!client.send_text("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
        return std::nullopt;
    }
    const std::vector<HttpReply> replies = client.receive_replies(1, timeout_ms);
    if (replies.empty()) return std::nullopt;
    return replies.front();
}

// The first 200 answer to GET /metrics within `timeout_ms`: a server that has
// just logged its start-up line may not have published its first text yet.
inline std::optional<HttpReply> wait_for_metrics(uint16_t port, int timeout_ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto reply = http_get(port, "/metrics", 1000);
        if (reply && reply->status == 200) return reply;
        ::usleep(20 * 1000);
    }
    return std::nullopt;
}

}  // namespace quorvane::testing
