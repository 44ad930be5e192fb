#pragma once
// A small supervisor that owns the server's UDP socket and runs the server
// as its child, handing the socket over on every start the way systemd's
// socket units do. Restarting the child never closes the socket, so the
// datagrams that arrive in between wait in its queue.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvane::supervisor {

class Supervisor {
public:
    Supervisor() = default;
    ~Supervisor();
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // Binds the socket to 127.0.0.1:`port` (0: any free port) with a receive
    // queue of `receive_buffer` bytes (forced past the system's cap when
    // running as root, as systemd's ReceiveBuffer= does).
    bool open(uint16_t port, int receive_buffer, std::string& error);
    uint16_t port() const { return port_; }
    // The receive queue's limit in bytes as the kernel reports it (twice the
    // size set: its bookkeeping share), and the datagrams the kernel dropped
    // because the queue was full, counted over the socket's whole life.
    int receive_queue_bytes() const;
    uint64_t queue_drops() const;

    // Starts `argv` (argv[0] the binary) with the socket as descriptor 3,
    // standard error appended to `log_path`.
    bool start(const std::vector<std::string>& argv, const std::string& log_path, std::string& error);
    // Sends SIGTERM to the running child.
    void request_stop();
    // Reaps the child when it has ended: true with its exit code (128 + the
    // signal number when a signal ended it).
    bool reap(int& exit_code);
    // Stops the child: SIGTERM, then SIGKILL after `timeout_ms`. Returns its exit code.
    int stop(int timeout_ms);
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace quorvane::supervisor
