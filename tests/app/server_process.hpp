#pragma once
// Runs the built quorvane-server binary as a child process for end-to-end
// tests: its standard output and standard error come back through pipes,
// every wait is bounded, and the child is always killed and reaped.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/udp_socket.hpp"
#include "supervisor/hand_over.hpp"

#ifndef QV_SERVER_BINARY
#error "QV_SERVER_BINARY must name the quorvane-server executable"
#endif

namespace quorvane::testing {

inline constexpr const char* SERVER_BINARY = QV_SERVER_BINARY;
inline constexpr uint32_t LOOPBACK = 0x7F000001;  // 127.0.0.1

class ServerProcess {
public:
    struct Options {
        std::string stdout_path;  // when set, standard output goes to this file instead of a pipe
        std::string working_dir;  // when set, the child starts there
        bool stdout_terminal = false;  // standard output on a pseudo-terminal (raw mode), read like the pipe
        uid_t run_as = 0;              // when not 0 and the test runs as root: the child's user and group id
        std::string binary;            // the program to run; empty: the built quorvane-server
        std::string stdin_path;        // when set, standard input comes from this file, else from /dev/null
        // When set, handed to the child as a service manager does (descriptors
        // 3, 4, ..., LISTEN_FDS and LISTEN_PID); the caller keeps its copies.
        std::vector<int> listen_fds;
    };

    // Starts the binary with `args` (without the program name).
    explicit ServerProcess(const std::vector<std::string>& args) : ServerProcess(args, Options{}) {}
    ServerProcess(const std::vector<std::string>& args, const Options& options) {
        int out_pipe[2] = {-1, -1};
        int err_pipe[2] = {-1, -1};
        if (::pipe2(err_pipe, O_CLOEXEC) != 0) return;
        const bool out_to_pipe = options.stdout_path.empty() && !options.stdout_terminal;
        if (out_to_pipe && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
            ::close(err_pipe[0]);
            ::close(err_pipe[1]);
            return;
        }
        if (options.stdout_terminal && !open_terminal(out_pipe)) {
            ::close(err_pipe[0]);
            ::close(err_pipe[1]);
            return;
        }
        std::vector<std::string> argv_text;
        argv_text.push_back(options.binary.empty() ? std::string(SERVER_BINARY) : options.binary);
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        supervisor::HandOverEnvironment environment(supervisor::current_environment(), options.listen_fds.size());

        pid_ = ::fork();
        if (pid_ == 0) {
            // Child: only async-signal-safe calls until exec.
            int null_fd = ::open(options.stdin_path.empty() ? "/dev/null" : options.stdin_path.c_str(), O_RDONLY);
            if (null_fd >= 0) ::dup2(null_fd, 0);
            if (options.stdout_path.empty()) {
                ::dup2(out_pipe[1], 1);
                ::close(out_pipe[1]);  // the terminal's side is not close-on-exec
            } else {
                int fd = ::open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (fd < 0) ::_exit(126);
                ::dup2(fd, 1);
            }
            ::dup2(err_pipe[1], 2);
            if (!options.working_dir.empty() && ::chdir(options.working_dir.c_str()) != 0) ::_exit(126);
            if (options.run_as != 0 && ::geteuid() == 0) {
                if (::setgroups(0, nullptr) != 0 || ::setgid(options.run_as) != 0 || ::setuid(options.run_as) != 0) {
                    ::_exit(126);
                }
            }
            if (!options.listen_fds.empty()) {
                if (!supervisor::place_sockets(options.listen_fds.data(), options.listen_fds.size())) ::_exit(126);
                environment.place_pid();
                ::execve(argv[0], argv.data(), environment.envp());
                ::_exit(127);
            }
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (out_pipe[1] >= 0) ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        out_fd_ = out_pipe[0];
        err_fd_ = err_pipe[0];
        if (pid_ < 0) {
            close_pipes();
            pid_ = -1;
        }
    }

    ~ServerProcess() {
        if (running()) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        close_pipes();
    }

    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && !exited_; }

    // Standard output and standard error read so far.
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

    // Waits until standard error holds `text` (true), or the child closes it or time runs out (false).
    bool wait_for_err(std::string_view text, int timeout_ms = 5000) {
        return wait_for(err_, text, timeout_ms);
    }
    bool wait_for_out(std::string_view text, int timeout_ms = 5000) {
        return wait_for(out_, text, timeout_ms);
    }

    bool send_signal(int signal_number) { return running() && ::kill(pid_, signal_number) == 0; }

    // Closes the reading end of the standard error pipe: the child's next log
    // line goes to a pipe whose reader has gone.
    void close_err() {
        if (err_fd_ >= 0) ::close(err_fd_);
        err_fd_ = -1;
    }

    // Reads both pipes to their end and reaps the child. Returns the exit code,
    // 128 + the signal number when a signal ended it, or -1 when it did not end in time.
    int wait_exit(int timeout_ms = 5000) {
        const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
        while (out_fd_ >= 0 || err_fd_ >= 0) {
            if (!pump(remaining_ms(deadline))) break;
            if (clock::now() >= deadline) break;
        }
        while (running()) {
            if (try_reap()) break;
            if (clock::now() >= deadline) return -1;
            ::usleep(2000);
        }
        return exit_code_;
    }

    // Reaps the child without reading its pipes (a reader that has stalled).
    // Returns as wait_exit() does.
    int wait_exit_unread(int timeout_ms = 5000) {
        const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
        while (running()) {
            if (try_reap()) break;
            if (clock::now() >= deadline) return -1;
            ::usleep(2000);
        }
        return exit_code_;
    }

private:
    using clock = std::chrono::steady_clock;

    // A pseudo-terminal in raw mode (no line-end translation), as {master, slave};
    // the master is close-on-exec and read like a pipe.
    static bool open_terminal(int (&fds)[2]) {
        termios raw {};
        ::cfmakeraw(&raw);
        if (::openpty(&fds[0], &fds[1], nullptr, &raw, nullptr) != 0) return false;
        ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        return true;
    }

    static int remaining_ms(clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        return left > 0 ? static_cast<int>(left) : 0;
    }

    bool wait_for(const std::string& buffer, std::string_view text, int timeout_ms) {
        const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            if (buffer.find(text) != std::string::npos) return true;
            if (clock::now() >= deadline) return false;
            if (!pump(remaining_ms(deadline)) && buffer.find(text) == std::string::npos) return false;
        }
    }

    // Reads what is available within `timeout_ms`; false once both pipes are closed.
    bool pump(int timeout_ms) {
        pollfd fds[2];
        int count = 0;
        if (out_fd_ >= 0) fds[count++] = pollfd{out_fd_, POLLIN, 0};
        if (err_fd_ >= 0) fds[count++] = pollfd{err_fd_, POLLIN, 0};
        if (count == 0) return false;
        const int ready = ::poll(fds, static_cast<nfds_t>(count), timeout_ms);
        if (ready <= 0) return true;
        for (int i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            const bool is_out = fds[i].fd == out_fd_;
            char chunk[4096];
            const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                (is_out ? out_ : err_).append(chunk, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                ::close(fds[i].fd);
                (is_out ? out_fd_ : err_fd_) = -1;
            }
        }
        return out_fd_ >= 0 || err_fd_ >= 0;
    }

    bool try_reap() {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r != pid_) return false;
        exited_ = true;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }

    void close_pipes() {
        if (out_fd_ >= 0) ::close(out_fd_);
        if (err_fd_ >= 0) ::close(err_fd_);
        out_fd_ = err_fd_ = -1;
    }

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    bool exited_ = false;
    int exit_code_ = -1;
    std::string out_;
    std::string err_;
};

// The outcome of a run to completion.
struct RunResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs the binary with `args` until it ends (killed after `timeout_ms`).
inline RunResult run_server_binary(const std::vector<std::string>& args, int timeout_ms = 10000,
                                   const ServerProcess::Options& options = {}) {
    ServerProcess process(args, options);
    RunResult result;
    result.exit_code = process.wait_exit(timeout_ms);
    result.out = process.out();
    result.err = process.err();
    return result;
}

// The io_threads of the servers that start_server starts (see io_threads_param.hpp).
inline int& io_threads_under_test() {
    static int threads = 1;
    return threads;
}

// `args` with the io_threads under test in front, so that `args` may still override it.
inline std::vector<std::string> serving_args(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--set", "io_threads=" + std::to_string(io_threads_under_test())};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// A UDP port on 127.0.0.1 that was free a moment ago (0 when none was found).
inline uint16_t free_udp_port() {
    UdpSocket probe;
    std::string error;
    if (!probe.open_socket(0, error, LOOPBACK)) return 0;
    return probe.local_port();
}

// A server listening on 127.0.0.1, started with the io_threads under test,
// `--port N --set bind=127.0.0.1` and `extra_args`; retried on another port when the chosen one was
// taken in between. Null when it did not start; `port` receives the port.
inline std::unique_ptr<ServerProcess> start_server(const std::vector<std::string>& extra_args, uint16_t& port,
                                                    const ServerProcess::Options& options = {}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = free_udp_port();
        if (port == 0) continue;
        std::vector<std::string> args = {"--port", std::to_string(port), "--set", "bind=127.0.0.1"};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        auto process = std::make_unique<ServerProcess>(serving_args(args), options);
        if (!process->started()) return nullptr;
        if (process->wait_for_err("listening on UDP", 5000)) return process;
        if (process->err().find("cannot use UDP port") == std::string::npos) return nullptr;
    }
    port = 0;
    return nullptr;
}

}  // namespace quorvane::testing
