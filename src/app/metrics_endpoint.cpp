// The HTTP side of the metrics endpoint, on libmicrohttpd. The daemon runs in
// its "external" mode: a thread of ours polls its epoll descriptor, so that the
// same thread can also cut connections at their deadline (libmicrohttpd's own
// timeout only counts inactivity, which a client that trickles bytes resets)
// and leave its loop at once on stop.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <microhttpd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/clock.hpp"
#include "app/metrics.hpp"
#include "net/address.hpp"
#include "net/endpoint.hpp"

namespace quorvane {

namespace {

constexpr const char* CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* TEXT_TYPE = "text/plain; charset=utf-8";
constexpr int LISTEN_BACKLOG = 64;
// libmicrohttpd's inactivity timeout, in seconds: only a backstop for a
// connection that the deadline cut but that is somehow still open.
constexpr unsigned IDLE_TIMEOUT_S = METRICS_CONNECTION_DEADLINE_MS / 1000;
// The HTTP thread yields to the main loop when both want the same CPU.
constexpr int HTTP_THREAD_NICE = 10;
// The longest the HTTP thread sleeps between looks at its deadlines.
constexpr int MAX_WAIT_MS = 1000;

// A listening TCP socket on `address:port` (non-blocking, SO_REUSEADDR only:
// SO_REUSEPORT would let a second server bind the same port without error and
// take half the scrapes); -1 with the reason on failure.
int open_listener(uint32_t address, uint16_t port, std::string& reason) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        reason = std::strerror(errno);
        return -1;
    }
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, LISTEN_BACKLOG) != 0) {
        reason = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

uint16_t local_port(int fd) {
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) return 0;
    return ntohs(sa.sin_port);
}

// libmicrohttpd 0.9.75 (the Debian package) takes every response body as
// `void*`, though it only reads a body it neither copies nor frees; the const
// form (MHD_create_response_from_buffer_static) comes in later versions. So the
// two bodies below, read-only text, are handed over with const cast away.

// Queues a short fixed answer.
MHD_Result answer_text(MHD_Connection* connection, unsigned status, std::string_view text,
                       const char* allow = nullptr) {
    MHD_Response* response =
        MHD_create_response_from_buffer(text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_PERSISTENT);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, TEXT_TYPE);
    if (allow != nullptr) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

void release_snapshot(void* holder) { delete static_cast<std::shared_ptr<const std::string>*>(holder); }

}  // namespace

struct MetricsEndpoint::Impl {
    // The text scrapes receive; replaced whole, never changed in place.
    mutable std::mutex snapshot_mutex;
    std::shared_ptr<const std::string> snapshot;

    MHD_Daemon* daemon = nullptr;
    int wake_fd = -1;  // an eventfd; readable once stop() wants the thread to end
    std::thread thread;
    uint16_t bound_port = 0;

    // Owned by the HTTP thread once it runs.
    struct OpenConnection {
        MHD_Connection* connection;
        int fd;
        uint64_t accepted_ms;
        bool cut;  // shut down at its deadline, not yet closed by the daemon
    };
    std::vector<OpenConnection> open;  // in order of acceptance, at most METRICS_MAX_CONNECTIONS
    // One response per published text, shared by every scrape of it: a scrape
    // costs no copy, and a text lives while a connection is still sending it.
    std::shared_ptr<const std::string> served;
    MHD_Response* response = nullptr;

    std::shared_ptr<const std::string> current() const {
        std::lock_guard lock(snapshot_mutex);
        return snapshot;
    }

    // The response for the current text; null when none is published (or out of memory).
    MHD_Response* metrics_response() {
        std::shared_ptr<const std::string> text = current();
        if (!text) return nullptr;
        if (text == served && response != nullptr) return response;
        if (response != nullptr) MHD_destroy_response(response);  // freed once its last sender is done
        response = nullptr;
        served.reset();
        auto* holder = new std::shared_ptr<const std::string>(text);
        response = MHD_create_response_from_buffer_with_free_callback_cls(
            text->size(), const_cast<char*>(text->data()), release_snapshot, holder);
        if (response == nullptr) {
            delete holder;
            return nullptr;
        }
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, CONTENT_TYPE);
        served = std::move(text);
        return response;
    }

    // Called once the request line and headers are in, and again when the
    // request is complete. An answer queued on the first call ends the
    // connection after it and leaves the rest of the request unread: that is
    // how anything that is not a bodiless GET or HEAD is refused. A plain
    // GET is answered on the second call, which keeps the connection open for
    // the next request.
    static MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                 const char* /*version*/, const char* /*upload_data*/, size_t* upload_size,
                                 void** request_state) {
        static int headers_seen;  // its address marks a request whose first call is done
        Impl* impl = static_cast<Impl*>(cls);
        if (*request_state == nullptr) {
            const std::string_view m = method;
            if (m != MHD_HTTP_METHOD_GET && m != MHD_HTTP_METHOD_HEAD) {
                return answer_text(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed\n", "GET, HEAD");
            }
            const char* length =
                MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
            if ((length != nullptr && std::string_view(length) != "0") ||
                MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING) !=
                    nullptr) {
                return answer_text(connection, MHD_HTTP_BAD_REQUEST, "a request here has no body\n");
            }
            *request_state = &headers_seen;
            return MHD_YES;
        }
        if (*upload_size != 0) {  // not reached: a request with a body was refused above
            *upload_size = 0;
            return MHD_NO;
        }
        if (std::string_view(url) != "/metrics") {
            return answer_text(connection, MHD_HTTP_NOT_FOUND, "not found\n");
        }
        MHD_Response* response = impl->metrics_response();
        if (response == nullptr) {
            return answer_text(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "no metrics published yet\n");
        }
        return MHD_queue_response(connection, MHD_HTTP_OK, response);
    }

    static void on_connection(void* cls, MHD_Connection* connection, void** /*socket_context*/,
                              MHD_ConnectionNotificationCode code) {
        Impl* impl = static_cast<Impl*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            impl->open.push_back({connection, info != nullptr ? info->connect_fd : -1, monotonic_ms(), false});
            return;
        }
        std::erase_if(impl->open, [connection](const OpenConnection& c) { return c.connection == connection; });
    }

    // Shuts down every connection that has reached its deadline; the daemon
    // sees the end of the stream at its next run and closes it. Returns how
    // long the thread may sleep before the next deadline.
    int cut_overdue(uint64_t now) {
        int wait_ms = MAX_WAIT_MS;
        for (OpenConnection& c : open) {
            if (c.cut) continue;
            const uint64_t deadline = c.accepted_ms + METRICS_CONNECTION_DEADLINE_MS;
            if (now >= deadline) {
                // shutdown, not close: the descriptor stays the daemon's to close.
                if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
                c.cut = true;
                wait_ms = 0;
            } else {
                wait_ms = std::min<int>(wait_ms, static_cast<int>(deadline - now));
            }
        }
        return wait_ms;
    }

    void run() {
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), HTTP_THREAD_NICE);
        const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD);
        const int epoll_fd = info != nullptr ? info->epoll_fd : -1;
        for (;;) {
            int wait_ms = cut_overdue(monotonic_ms());
            MHD_UNSIGNED_LONG_LONG daemon_wait_ms = 0;
            if (MHD_get_timeout(daemon, &daemon_wait_ms) == MHD_YES) {
                wait_ms = static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(daemon_wait_ms, uint64_t(wait_ms)));
            }
            pollfd fds[2] = {{wake_fd, POLLIN, 0}, {epoll_fd, POLLIN, 0}};
            ::poll(fds, epoll_fd >= 0 ? 2 : 1, wait_ms);
            if (fds[0].revents != 0) break;
            MHD_run(daemon);
        }
        // Closes the listening socket and every connection, whatever state it is in.
        MHD_stop_daemon(daemon);
        daemon = nullptr;
        open.clear();
        if (response != nullptr) MHD_destroy_response(response);
        response = nullptr;
        served.reset();
    }
};

MetricsEndpoint::MetricsEndpoint() : impl_(std::make_unique<Impl>()) {}

MetricsEndpoint::~MetricsEndpoint() { stop(); }

bool MetricsEndpoint::start(const std::string& listen, std::string& error) {
    if (impl_->thread.joinable()) {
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

    std::string reason;
    const int listener = open_listener(resolved.address, port, reason);
    if (listener < 0) {
        if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
        error = "metrics: cannot listen on " + listen + ": " + reason;
        return false;
    }
    const uint16_t bound = local_port(listener);
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Impl* impl = impl_.get();
    MHD_Daemon* daemon = wake < 0 ? nullptr
                                  : MHD_start_daemon(
                                        MHD_USE_EPOLL, 0, nullptr, nullptr, &Impl::on_request, static_cast<void*>(impl),
                                        MHD_OPTION_LISTEN_SOCKET, listener,
                                        MHD_OPTION_CONNECTION_MEMORY_LIMIT, METRICS_CONNECTION_MEMORY_BYTES,
                                        MHD_OPTION_CONNECTION_LIMIT, METRICS_MAX_CONNECTIONS,
                                        MHD_OPTION_PER_IP_CONNECTION_LIMIT, METRICS_MAX_CONNECTIONS_PER_ADDRESS,
                                        MHD_OPTION_CONNECTION_TIMEOUT, IDLE_TIMEOUT_S,
                                        MHD_OPTION_NOTIFY_CONNECTION, &Impl::on_connection, static_cast<void*>(impl),
                                        MHD_OPTION_END);
    if (daemon == nullptr) {
        ::close(listener);
        if (wake >= 0) ::close(wake);
        error = "metrics: cannot listen on " + listen + ": the HTTP daemon did not start";
        return false;
    }
    impl->daemon = daemon;
    impl->wake_fd = wake;
    impl->bound_port = bound;
    impl->thread = std::thread([impl] { impl->run(); });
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
    if (!impl_ || !impl_->thread.joinable()) return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(impl_->wake_fd, &one, sizeof one);
    impl_->thread.join();
    ::close(impl_->wake_fd);
    impl_->wake_fd = -1;
    impl_->bound_port = 0;
}

uint16_t MetricsEndpoint::port() const { return impl_ && impl_->thread.joinable() ? impl_->bound_port : 0; }

}  // namespace quorvane
