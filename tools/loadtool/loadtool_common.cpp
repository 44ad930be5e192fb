#include "loadtool_common.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace quorvane::loadtool {

std::array<uint8_t, REGISTER_SIZE> encode_register(uint32_t pair, uint8_t slot) {
    std::array<uint8_t, REGISTER_SIZE> out{};
    std::memcpy(out.data(), REGISTER_MAGIC, 4);
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(pair >> (8 * i));
    out[8] = slot;
    return out;
}

bool decode_register(std::span<const uint8_t> bytes, uint32_t& pair, uint8_t& slot) {
    if (bytes.size() != REGISTER_SIZE || std::memcmp(bytes.data(), REGISTER_MAGIC, 4) != 0) return false;
    pair = 0;
    for (int i = 0; i < 4; ++i) pair |= static_cast<uint32_t>(bytes[4 + i]) << (8 * i);
    slot = bytes[8];
    return slot <= 1;
}

uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

bool resolve_target(std::string_view text, uint16_t default_port, sockaddr_in& out, std::string& error) {
    std::string host(text);
    uint32_t port = default_port;
    const size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
        const std::string digits = host.substr(colon + 1);
        host.resize(colon);
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
            error = "bad port in \"" + std::string(text) + "\"";
            return false;
        }
        port = static_cast<uint32_t>(std::stoul(digits));
        if (port == 0 || port > 65535) {
            error = "bad port in \"" + std::string(text) + "\"";
            return false;
        }
    }
    if (host.empty()) {
        error = "no host in \"" + std::string(text) + "\"";
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        error = "cannot resolve " + host + ": " + gai_strerror(rc);
        return false;
    }
    std::memcpy(&out, found->ai_addr, sizeof(out));
    freeaddrinfo(found);
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<uint16_t>(port));
    return true;
}

std::string sockaddr_text(const sockaddr_in& a) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof(buf));
    return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

int open_udp(const sockaddr_in* peer, int buffer_bytes, std::string& error) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof(buffer_bytes));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof(buffer_bytes));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0) {
        error = std::string("bind: ") + std::strerror(errno);
        close(fd);
        return -1;
    }
    if (peer != nullptr && connect(fd, reinterpret_cast<const sockaddr*>(peer), sizeof(*peer)) != 0) {
        error = std::string("connect: ") + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

CpuTimes read_cpu_times(int pid) {
    CpuTimes t;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return t;
    // The command name may hold spaces; the fields after it start past the last ')'.
    const size_t close_paren = line.rfind(')');
    if (close_paren == std::string::npos) return t;
    std::istringstream rest(line.substr(close_paren + 2));
    std::vector<std::string> fields;
    std::string f;
    while (rest >> f) fields.push_back(f);
    // After the name: state is field 3 of the file, utime 14 and stime 15.
    if (fields.size() < 13) return t;
    t.user_ticks = std::stoull(fields[11]);
    t.system_ticks = std::stoull(fields[12]);
    t.ok = true;
    return t;
}

double ticks_per_second() {
    const long hz = sysconf(_SC_CLK_TCK);
    return hz > 0 ? static_cast<double>(hz) : 100.0;
}

CoreTimes read_core_times(int core) {
    CoreTimes t;
    std::ifstream in("/proc/stat");
    const std::string name = "cpu" + std::to_string(core);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string label;
        fields >> label;
        if (label != name) continue;
        uint64_t v[10] = {};
        for (uint64_t& x : v) fields >> x;
        // user nice system idle iowait irq softirq steal guest guest_nice
        t.user = v[0] + v[1];
        t.system = v[2];
        t.idle = v[3] + v[4];
        t.other = v[5] + v[8] + v[9];
        t.softirq = v[6];
        t.steal = v[7];
        t.ok = true;
        break;
    }
    return t;
}

UdpCounters read_udp_counters() {
    UdpCounters c;
    std::ifstream in("/proc/net/snmp");
    std::string names;
    std::string values;
    while (std::getline(in, names)) {
        if (names.rfind("Udp: ", 0) != 0) continue;
        if (!std::getline(in, values)) break;
        std::istringstream n(names.substr(5));
        std::istringstream v(values.substr(5));
        std::string key;
        uint64_t value = 0;
        while (n >> key && v >> value) {
            if (key == "InDatagrams") c.in_datagrams = value;
            if (key == "RcvbufErrors") c.rcvbuf_errors = value;
            if (key == "SndbufErrors") c.sndbuf_errors = value;
        }
        c.ok = true;
        break;
    }
    return c;
}

bool parse_cpu_list(std::string_view text, std::vector<int>& cores) {
    cores.clear();
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(',', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string item(text.substr(at, end - at));
        const size_t dash = item.find('-');
        const std::string first = item.substr(0, dash);
        const std::string last = dash == std::string::npos ? first : item.substr(dash + 1);
        const auto number = [](const std::string& s) {
            return !s.empty() && s.size() <= 4 && s.find_first_not_of("0123456789") == std::string::npos;
        };
        if (!number(first) || !number(last)) return false;
        const int from = std::stoi(first);
        const int to = std::stoi(last);
        if (from > to) return false;
        for (int c = from; c <= to; ++c) cores.push_back(c);
        at = end + 1;
    }
    return !cores.empty();
}

std::string cpu_list_text(const std::vector<int>& cores) {
    std::string out;
    for (size_t i = 0; i < cores.size();) {
        size_t j = i;
        while (j + 1 < cores.size() && cores[j + 1] == cores[j] + 1) ++j;
        if (!out.empty()) out += ',';
        out += std::to_string(cores[i]);
        if (j > i) out += "-" + std::to_string(cores[j]);
        i = j + 1;
    }
    return out;
}

void raw_udp_datagram(std::vector<uint8_t>& packet, uint32_t source, uint16_t source_port, const sockaddr_in& to,
                      std::span<const uint8_t> payload) {
    packet.resize(sizeof(iphdr) + sizeof(udphdr) + payload.size());
    iphdr ip{};
    ip.version = 4;
    ip.ihl = 5;
    ip.ttl = 64;
    ip.protocol = IPPROTO_UDP;
    ip.saddr = htonl(source);
    ip.daddr = to.sin_addr.s_addr;
    ip.tot_len = htons(static_cast<uint16_t>(packet.size()));
    udphdr udp{};
    udp.source = htons(source_port);
    udp.dest = to.sin_port;
    udp.len = htons(static_cast<uint16_t>(sizeof(udphdr) + payload.size()));
    std::memcpy(packet.data(), &ip, sizeof ip);
    std::memcpy(packet.data() + sizeof ip, &udp, sizeof udp);
    std::memcpy(packet.data() + sizeof ip + sizeof udp, payload.data(), payload.size());
}

int open_bound(uint32_t address, const sockaddr_in& server, std::string& error) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = "socket failed";
        return -1;
    }
    const int buffer = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(address);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0 ||
        connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) != 0) {
        error = "cannot bind or connect a socket on " + sockaddr_text(local);
        close(fd);
        return -1;
    }
    return fd;
}

void append_format(std::string& out, const char* fmt, ...) {
    char line[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(line, sizeof(line), fmt, args);
    va_end(args);
    out += line;
}

}  // namespace quorvane::loadtool
