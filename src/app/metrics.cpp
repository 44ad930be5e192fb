#include "app/metrics.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/server.hpp"
#include "net/address.hpp"
#include "net/endpoint.hpp"

namespace quorvane {

namespace {

// ---- the exposition text ----

constexpr std::string_view PREFIX = "quorvane_";

// Length of the well-formed UTF-8 sequence at `s[i]`, or 0 when the byte there
// does not start one (stray continuation byte, overlong form, surrogate, above
// U+10FFFF, or cut short).
size_t utf8_sequence_length(std::string_view s, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t b0 = byte(i);
    if (b0 < 0x80) return 1;
    size_t length = 0;
    uint8_t low = 0x80;  // allowed range of the second byte
    uint8_t high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        if (b0 == 0xE0) low = 0xA0;   // overlong
        if (b0 == 0xED) high = 0x9F;  // UTF-16 surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0) low = 0x90;   // overlong
        if (b0 == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    if (i + length > s.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return length;
}

// A label value as the text format wants it: backslash, double quote and line
// feed escaped. Names come from clients and may hold any byte; a byte that is
// not part of well-formed UTF-8 is written as the four characters \xHH (upper-
// case hex), so the scrape stays valid UTF-8 and distinct names stay distinct
// (stored names never hold a backslash of their own).
void append_label_value(std::string& out, std::string_view value) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    size_t i = 0;
    while (i < value.size()) {
        const size_t length = utf8_sequence_length(value, i);
        if (length == 0) {
            const auto b = static_cast<uint8_t>(value[i]);
            out += "\\\\x";  // an escaped backslash, then x and the hex digits
            out += HEX[b >> 4];
            out += HEX[b & 0x0F];
            ++i;
            continue;
        }
        if (length > 1) {
            out.append(value.substr(i, length));
            i += length;
            continue;
        }
        const char c = value[i++];
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
}

class Exposition {
public:
    // Starts a family: its HELP and TYPE lines. `type` is "gauge" or "counter".
    void family(std::string_view name, std::string_view type, std::string_view help) {
        name_ = name;
        text_ += "# HELP ";
        text_ += PREFIX;
        text_ += name;
        text_ += ' ';
        text_ += help;
        text_ += "\n# TYPE ";
        text_ += PREFIX;
        text_ += name;
        text_ += ' ';
        text_ += type;
        text_ += '\n';
    }

    // One sample of the current family without labels.
    void sample(uint64_t value) {
        start_sample();
        end_sample(value);
    }

    // One sample of the current family with one label.
    void sample(std::string_view label, std::string_view label_value, uint64_t value) {
        start_sample();
        text_ += '{';
        text_ += label;
        text_ += "=\"";
        append_label_value(text_, label_value);
        text_ += "\"}";
        end_sample(value);
    }

    // A family with a single unlabelled sample.
    void single(std::string_view name, std::string_view type, std::string_view help, uint64_t value) {
        family(name, type, help);
        sample(value);
    }

    std::string take() { return std::move(text_); }

private:
    void start_sample() {
        text_ += PREFIX;
        text_ += name_;
    }
    void end_sample(uint64_t value) {
        text_ += ' ';
        text_ += std::to_string(value);
        text_ += '\n';
    }

    std::string text_;
    std::string name_;
};

// The most-played names of a table, ranked as the status report ranks them:
// most games first, equal counts in ascending byte order, at most 10.
std::vector<const NameTable::value_type*> top_entries(const NameTable& table) {
    std::vector<const NameTable::value_type*> entries;
    entries.reserve(table.size());
    for (const auto& entry : table) entries.push_back(&entry);
    // Names are unique, so ordering ties by name equals the stable sort of the report.
    const auto before = [](const NameTable::value_type* a, const NameTable::value_type* b) {
        if (a->second != b->second) return a->second > b->second;
        return a->first < b->first;
    };
    const size_t kept = std::min(entries.size(), TOP_LIST_LENGTH);
    std::partial_sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end(),
                      before);
    entries.resize(kept);
    return entries;
}

// ---- the HTTP side ----

constexpr std::string_view CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";
constexpr size_t WORKER_THREADS = 4;  // scrapes are rare and cheap; a few spare for stalled clients
constexpr size_t MAX_QUEUED_CONNECTIONS = 16;
constexpr time_t IO_TIMEOUT_S = 5;        // per read or write on a connection
constexpr time_t KEEP_ALIVE_TIMEOUT_S = 5;
constexpr size_t KEEP_ALIVE_MAX_REQUESTS = 5;
constexpr size_t MAX_PAYLOAD_BYTES = 1024;  // scrapes carry no body

// A fixed set of workers with a bounded queue of accepted connections. When the
// queue is full the accepting thread serves the connection itself, so that
// it accepts no more until it is done: further clients wait in the kernel's
// listen backlog instead of piling up as open descriptors and queued jobs
// (httplib's own pool queues without bound).
class BoundedPool : public httplib::TaskQueue {
public:
    BoundedPool(size_t threads, size_t max_queued) : max_queued_(max_queued) {
        for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
    }
    ~BoundedPool() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        {
            std::unique_lock lock(mutex_);
            if (!shutting_down_ && jobs_.size() < max_queued_) {
                jobs_.push_back(std::move(fn));
                lock.unlock();
                ready_.notify_one();
                return;
            }
        }
        fn();
    }

    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            shutting_down_ = true;
        }
        ready_.notify_all();
        for (auto& worker : workers_) {
            if (worker.joinable()) worker.join();
        }
    }

private:
    void work() {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return shutting_down_ || !jobs_.empty(); });
                // Queued connections are still served (and so closed) at shut-down.
                if (jobs_.empty()) return;
                fn = std::move(jobs_.front());
                jobs_.pop_front();
            }
            fn();
        }
    }

    const size_t max_queued_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    bool shutting_down_ = false;
    std::vector<std::thread> workers_;
};

// SO_REUSEADDR only: httplib's default adds SO_REUSEPORT, with which a second
// server on the same port would bind without error and take half the scrapes.
void listen_socket_options(socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// Why binding `address:port` fails, found by trying it with a plain socket
// (httplib reports only that it failed); empty when the try succeeds.
std::string bind_failure_reason(uint32_t address, uint16_t port) {
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) return std::strerror(errno);
    listen_socket_options(sock);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    std::string reason;
    if (::bind(sock, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) reason = std::strerror(errno);
    ::close(sock);
    return reason;
}

}  // namespace

std::string metrics_text(const Server& server, uint64_t now_ms) {
    const uint64_t uptime_s = server.has_first_seen && server.first_seen_ms < now_ms
                                  ? (now_ms - server.first_seen_ms) / 1000
                                  : 0;
    const uint64_t rooms = server.rooms.size();
    const uint64_t max_rooms = server.settings.max_rooms > 0 ? uint64_t(server.settings.max_rooms) : 0;
    const ServerCounters& c = server.counters;
    const GameStats& stats = server.stats;
    const int64_t wall_s = server.wall_seconds();

    Exposition x;
    x.single("uptime_seconds", "gauge", "Seconds since the server saw its first datagram or tick.", uptime_s);
    x.single("rooms", "gauge", "Rooms on the server.", rooms);
    x.single("public_rooms", "gauge", "Rooms that are public and open, as listed to players.",
             server.rooms.tallies().public_rooms);
    x.single("players", "gauge", "Host and member endpoints currently in rooms.", server.rooms.players());
    x.single("lobbies_open", "gauge", "Rooms whose game has not started.", server.rooms.tallies().lobbies_open);
    x.single("games_running", "gauge", "Rooms whose game has started.", server.rooms.tallies().games_running);
    x.single("full", "gauge", "1 when the number of rooms has reached max_rooms, else 0.",
             rooms >= max_rooms ? 1 : 0);
    x.single("clients", "gauge", "Source addresses in the client table.", server.clients.size());

    x.single("rooms_created_total", "counter", "Rooms created since start.", c.rooms_created);
    x.single("joins_total", "counter", "Joins accepted since start.", c.joins);
    x.single("refused_joins_total", "counter", "Join replies with a refusal since start.", c.refused_joins);
    x.single("rate_limited_total", "counter",
             "Datagrams dropped by the control rate limit and joins refused by the join limit since start.",
             c.rate_limited);
    x.single("relay_datagrams_total", "counter", "Datagrams relayed since start.", c.relay_packets);
    x.single("relay_bytes_total", "counter", "Payload bytes relayed since start (without IP/UDP overhead).",
             c.relay_bytes);
    x.single("relay_dropped_total", "counter", "Relay requests refused by size or rate since start.",
             c.relay_dropped);

    x.single("games_total", "counter", "Games started since the statistics began.", stats.total);
    x.single("games_today", "gauge", "Games started on the current UTC day.", stats.games_today(wall_s));
    x.single("games_this_week", "gauge", "Games started in the current Monday-to-Sunday UTC week.",
             stats.games_this_week(wall_s));
    x.family("mode_games_total", "counter", "Games started per game mode since the statistics began.");
    static constexpr std::string_view MODES[] = {"versus", "coop_skirmish", "coop_campaign"};
    for (size_t i = 0; i < stats.modes.size(); ++i) x.sample("mode", MODES[i], stats.modes[i]);
    x.family("house_players_total", "counter", "Players per house in started games since the statistics began.");
    static constexpr std::string_view HOUSES[] = {"valmyre", "drossek", "ilvari", "other"};
    for (size_t i = 0; i < stats.houses.size(); ++i) x.sample("house", HOUSES[i], stats.houses[i]);
    x.single("timed_games_total", "counter", "Finished games of at least 30 seconds whose length was counted.",
             stats.timed_games);
    x.single("game_seconds_total", "counter", "Summed length of the timed games, each capped at 12 hours.",
             stats.duration_s);

    x.family("map_games", "gauge", "Games per map among the 10 most-played maps.");
    for (const auto* entry : top_entries(stats.maps)) x.sample("map", entry->first, entry->second);
    x.family("mission_games", "gauge", "Games per mission among the 10 most-played missions.");
    for (const auto* entry : top_entries(stats.missions)) x.sample("mission", entry->first, entry->second);
    return x.take();
}

struct MetricsEndpoint::Impl {
    // The text scrapes receive; replaced whole, never changed in place, so a
    // handler that holds a copy of the pointer needs no lock while it sends.
    mutable std::mutex snapshot_mutex;
    std::shared_ptr<const std::string> snapshot;

    std::unique_ptr<httplib::Server> http;
    std::thread thread;
    std::atomic<bool> serving{false};  // the listening thread has not returned yet
    uint16_t bound_port = 0;

    std::shared_ptr<const std::string> current() const {
        std::lock_guard lock(snapshot_mutex);
        return snapshot;
    }
};

MetricsEndpoint::MetricsEndpoint() : impl_(std::make_unique<Impl>()) {}

MetricsEndpoint::~MetricsEndpoint() { stop(); }

bool MetricsEndpoint::start(const std::string& listen, std::string& error) {
    if (impl_->http) {
        error = "metrics: already listening on port " + std::to_string(impl_->bound_port);
        return false;
    }
    // HOST:PORT with an explicit port; port 0 asks the system for a free one.
    const std::string bad = "metrics: bad address \"" + listen + "\" (HOST:PORT)";
    const size_t colon = listen.rfind(':');
    if (colon == std::string::npos) {
        error = bad;
        return false;
    }
    std::string host = listen.substr(0, colon);
    uint16_t port = 0;
    if (listen.substr(colon + 1) != "0") {
        const HostPort parsed = parse_host_port(listen, 0);
        if (!parsed.ok) {
            error = bad;
            return false;
        }
        host = parsed.host;
        port = parsed.port;
    }
    // IPv4 only, like the game port; a host with a colon of its own is no IPv4 name.
    if (host.empty() || host.find(':') != std::string::npos) {
        error = bad;
        return false;
    }
    Endpoint resolved;
    std::string resolve_error;
    if (!resolve_address(host, 1, resolved, resolve_error)) {
        error = "metrics: " + resolve_error;
        return false;
    }
    const std::string address = address_to_text(resolved.address);

    auto http = std::make_unique<httplib::Server>();
    http->set_address_family(AF_INET);
    http->set_socket_options(listen_socket_options);
    http->new_task_queue = [] { return new BoundedPool(WORKER_THREADS, MAX_QUEUED_CONNECTIONS); };
    http->set_read_timeout(IO_TIMEOUT_S, 0);
    http->set_write_timeout(IO_TIMEOUT_S, 0);
    http->set_keep_alive_timeout(KEEP_ALIVE_TIMEOUT_S);
    http->set_keep_alive_max_count(KEEP_ALIVE_MAX_REQUESTS);
    http->set_payload_max_length(MAX_PAYLOAD_BYTES);
    http->set_tcp_nodelay(true);

    Impl* impl = impl_.get();
    http->Get("/metrics", [impl](const httplib::Request&, httplib::Response& res) {
        const std::shared_ptr<const std::string> text = impl->current();
        if (!text) {
            res.status = 503;
            res.set_content("no metrics published yet\n", "text/plain; charset=utf-8");
            return;
        }
        res.set_content(*text, std::string(CONTENT_TYPE));
    });

    int bound = -1;
    if (port == 0) {
        bound = http->bind_to_any_port(address);
    } else if (http->bind_to_port(address, port)) {
        bound = port;
    }
    if (bound <= 0) {
        error = "metrics: cannot listen on " + listen;
        std::string reason = port == 0 ? std::string() : bind_failure_reason(resolved.address, port);
        if (!reason.empty()) {
            reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
            error += ": " + reason;
        }
        return false;
    }

    impl->bound_port = static_cast<uint16_t>(bound);
    impl->serving = true;
    impl->http = std::move(http);
    impl->thread = std::thread([impl] {
        impl->http->listen_after_bind();
        impl->serving = false;
    });
    return true;
}

void MetricsEndpoint::publish(std::string text) {
    auto next = std::make_shared<const std::string>(std::move(text));
    std::shared_ptr<const std::string> previous;
    {
        std::lock_guard lock(impl_->snapshot_mutex);
        previous = std::exchange(impl_->snapshot, std::move(next));
    }
    // `previous` is freed here, outside the lock, unless a scrape still holds it.
}

void MetricsEndpoint::stop() {
    if (!impl_ || !impl_->http) return;
    // httplib's stop() does nothing until its loop has begun, so repeat it until
    // the thread has left the loop.
    while (impl_->serving) {
        impl_->http->stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->http.reset();
    impl_->bound_port = 0;
}

uint16_t MetricsEndpoint::port() const { return impl_ && impl_->http ? impl_->bound_port : 0; }

}  // namespace quorvane
