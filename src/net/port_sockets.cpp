#include "net/port_sockets.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

namespace quorvane {

namespace {

// The text of /proc/net/udp; empty when it cannot be read (no procfs).
std::string read_proc_net_udp() {
    std::ifstream in("/proc/net/udp");
    std::ostringstream text;
    text << in.rdbuf();
    return in ? text.str() : std::string();
}

uint64_t socket_inode(const UdpSocket& socket) {
    struct stat info {};
    return ::fstat(socket.handle(), &info) == 0 ? static_cast<uint64_t>(info.st_ino) : 0;
}

}  // namespace

std::vector<uint64_t> udp_port_owners(const std::string& proc_net_udp, uint16_t port, uint32_t address) {
    // "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid  timeout inode ..."
    // with addresses as 8 hex digits (the address as stored, network order read
    // as a little-endian number on x86) and the port as 4 hex digits.
    std::vector<uint64_t> inodes;
    std::istringstream lines(proc_net_udp);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        uint64_t inode = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
            continue;
        }
        const size_t colon = local.find(':');
        if (colon != 8) continue;
        const auto stored = static_cast<uint32_t>(std::stoul(local.substr(0, 8), nullptr, 16));
        const auto bound_port = static_cast<uint16_t>(std::stoul(local.substr(9), nullptr, 16));
        // The kernel prints the 32-bit word as it lies in memory: the octets in
        // network order read as a host-order number.
        const uint32_t bound = ntohl(stored);
        if (bound_port == port && (bound == address || bound == 0 || address == 0)) inodes.push_back(inode);
    }
    return inodes;
}

bool open_port_sockets(uint16_t port, uint32_t address, size_t count,
                       std::vector<std::unique_ptr<UdpSocket>>& sockets, std::string& error) {
    sockets.clear();
    if (count <= 1) {
        auto socket = std::make_unique<UdpSocket>();
        if (!socket->open_socket(port, error, address)) return false;
        sockets.push_back(std::move(socket));
        return true;
    }
    {
        // A plain bind succeeds only on a port that nobody holds, with or without
        // SO_REUSEPORT (a running copy of this server included).
        UdpSocket probe;
        if (!probe.open_socket(port, error, address)) return false;
        if (port == 0) port = probe.local_port();  // the shared sockets take the port the probe got
    }
    for (size_t i = 0; i < count; ++i) {
        auto socket = std::make_unique<UdpSocket>();
        if (!socket->open_socket(port, error, address, true)) {
            sockets.clear();
            return false;
        }
        sockets.push_back(std::move(socket));
    }
    // Between the probe and the shared binds another process may have done the
    // same: then the port holds sockets that are not ours, and both give way.
    const std::string table = read_proc_net_udp();
    if (!table.empty()) {
        std::vector<uint64_t> ours;
        for (const auto& socket : sockets) ours.push_back(socket_inode(*socket));
        for (uint64_t owner : udp_port_owners(table, port, address)) {
            if (std::find(ours.begin(), ours.end(), owner) == ours.end()) {
                sockets.clear();
                error = port_error(port, EADDRINUSE);
                return false;
            }
        }
    }
    return true;
}

}  // namespace quorvane
