/*
 * Asks a server for its status over UDP and turns the reply's text into a map of numbers. The
 * request goes out again on each attempt until a reply yields at least one entry, and the socket
 * is closed before the map is returned.
 */
#include "server_status.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <vector>

#include "loadtool_common.hpp"
#include "protocol/framing.hpp"
#include "protocol/messages.hpp"

namespace quorvane::loadtool {

std::map<std::string, uint64_t> query_status(const sockaddr_in& server) {
    std::map<std::string, uint64_t> values;
    std::string error;
    const int fd = open_udp(&server, 1 << 20, error);
    if (fd < 0) return values;
    const auto request = encode_status_request();
    std::vector<uint8_t> buf(65536);
    for (int attempt = 0; attempt < 3 && values.empty(); ++attempt) {
        send(fd, request.data(), request.size(), MSG_DONTWAIT);
        pollfd p{fd, POLLIN, 0};
        while (values.empty() && poll(&p, 1, 300) > 0) {
            const ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n < 0) break;
            const auto reply = decode_status_reply({buf.data(), static_cast<size_t>(n)});
            // Other datagrams are passed over, and the wait for the next one starts afresh at 300
            // ms.
            if (!reply) continue;
            std::istringstream lines(reply->text);
            std::string line;
            while (std::getline(lines, line)) {
                const size_t eq = line.find('=');
                if (eq == std::string::npos) continue;
                // A value that is no number becomes 0; a repeated key keeps its last value.
                values[line.substr(0, eq)] = std::strtoull(line.c_str() + eq + 1, nullptr, 10);
            }
        }
    }
    close(fd);
    return values;
}

}  // namespace quorvane::loadtool
