#pragma once
// Helpers shared by the load tool, the probe and the bare forwarder: the
// clock, socket set-up, address resolution, the forwarder's registration
// datagram, and readings of process CPU time and kernel UDP drop counters.

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::loadtool {

inline constexpr uint16_t DEFAULT_SERVER_PORT = 47200;
inline constexpr uint16_t DEFAULT_FORWARDER_PORT = 47300;

// The server's socket buffers are 1 MiB each; the forwarder uses the same so
// that the two are compared under equal kernel queues.
inline constexpr int TARGET_SOCKET_BUFFER = 1 << 20;

// Registration datagram of the forwarder: "QVFW", uint32 pair id (little
// endian), uint8 slot (0 host, 1 joiner). The forwarder echoes it back.
inline constexpr uint8_t REGISTER_MAGIC[4] = {'Q', 'V', 'F', 'W'};
inline constexpr size_t REGISTER_SIZE = 9;

std::array<uint8_t, REGISTER_SIZE> encode_register(uint32_t pair, uint8_t slot);
// True when `bytes` is a registration datagram; fills `pair` and `slot`.
bool decode_register(std::span<const uint8_t> bytes, uint32_t& pair, uint8_t& slot);

// Monotonic clock in nanoseconds; the same clock in every thread and process.
uint64_t now_ns();

// Resolves HOST or HOST:PORT to one IPv4 address; on failure `error` holds why.
bool resolve_target(std::string_view text, uint16_t default_port, sockaddr_in& out, std::string& error);

std::string sockaddr_text(const sockaddr_in& a);
// A non-blocking UDP socket bound to `address` (host order) on an ephemeral
// port and connected to `server`, with a 1 MiB receive buffer; -1 and `error` when not.
int open_bound(uint32_t address, const sockaddr_in& server, std::string& error);
// printf into the end of `out`; the format is checked by the compiler.
__attribute__((format(printf, 2, 3))) void append_format(std::string& out, const char* fmt, ...);

// A UDP socket bound to an ephemeral port on all addresses, connected to
// `peer` when it is given, with both buffers asked to be `buffer_bytes`.
// Returns the descriptor or -1 with `error` set.
int open_udp(const sockaddr_in* peer, int buffer_bytes, std::string& error);

// CPU time of a process, in clock ticks of sysconf(_SC_CLK_TCK).
struct CpuTimes {
    bool ok = false;
    uint64_t user_ticks = 0;
    uint64_t system_ticks = 0;
};
CpuTimes read_cpu_times(int pid);
double ticks_per_second();

// Time one core spent in each state, in clock ticks (/proc/stat).
struct CoreTimes {
    bool ok = false;
    uint64_t user = 0;     // user and nice
    uint64_t system = 0;
    uint64_t softirq = 0;  // also counted in the interrupted task's system time
    uint64_t idle = 0;     // idle and iowait
    uint64_t steal = 0;    // taken by the hypervisor
    uint64_t other = 0;    // hard interrupts, guests
};
CoreTimes read_core_times(int core);

// A CPU list as taskset writes it ("0-3,8"); false on anything else.
bool parse_cpu_list(std::string_view text, std::vector<int>& cores);
// The list again, as ranges ("0-3,8").
std::string cpu_list_text(const std::vector<int>& cores);

// The kernel's UDP error counters for the whole machine (/proc/net/snmp).
struct UdpCounters {
    bool ok = false;
    uint64_t in_datagrams = 0;
    uint64_t rcvbuf_errors = 0;
    uint64_t sndbuf_errors = 0;
};
UdpCounters read_udp_counters();

// Makes `packet` one IPv4/UDP datagram from source:source_port to `to`
// carrying `payload`, for a raw socket (IPPROTO_RAW): the kernel fills in the
// IP checksum; UDP checksum 0 means none.
void raw_udp_datagram(std::vector<uint8_t>& packet, uint32_t source, uint16_t source_port, const sockaddr_in& to,
                      std::span<const uint8_t> payload);

}  // namespace quorvane::loadtool
