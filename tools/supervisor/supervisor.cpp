/*
 * Keeps one loopback UDP socket open in this process while child processes that use it come and
 * go. open() has to succeed before start(), because the forked child takes its copy of the socket
 * from fd_. After that pid_ carries the state: start() sets it, reap() and stop() put it back to
 * -1 once the child has been waited for, and running() is read from it.
 */
#include "supervisor/supervisor.hpp"

#include <fcntl.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "supervisor/hand_over.hpp"

namespace quorvane::supervisor {

Supervisor::~Supervisor() {
    // The child is ended and reaped before the socket closes, which can hold the destructor for
    // about two seconds before SIGKILL is used.
    if (running()) stop(2000);
    if (fd_ >= 0) ::close(fd_);
}

bool Supervisor::open(uint16_t port, int receive_buffer, std::string& error) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd_ < 0) {
        error = "socket: " + std::string(std::strerror(errno));
        return false;
    }
    // SO_RCVBUFFORCE needs CAP_NET_ADMIN; without it the capped size is used.
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer, sizeof receive_buffer) != 0) {
        (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(port);
    socklen_t length = sizeof local;
    // getsockname() overwrites `local` with the bound address, so a request for port 0 leaves the
    // port the kernel picked in port_.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        error = "bind: " + std::string(std::strerror(errno));
        return false;
    }
    port_ = ntohs(local.sin_port);
    return true;
}

int Supervisor::receive_queue_bytes() const {
    int size = 0;
    socklen_t length = sizeof size;
    return ::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, &length) == 0 ? size : 0;
}

uint64_t Supervisor::queue_drops() const {
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof info;
    // The kernel sets `length` to the bytes it filled in, so the drop counter is read only if the
    // reply reaches that far. A result of 0 can also mean the query failed.
    if (::getsockopt(fd_, SOL_SOCKET, SO_MEMINFO, info, &length) != 0 || length <= SK_MEMINFO_DROPS * sizeof(uint32_t)) {
        return 0;
    }
    return info[SK_MEMINFO_DROPS];
}

bool Supervisor::start(const std::vector<std::string>& argv_text, const std::string& log_path, std::string& error) {
    const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) {
        error = "cannot open " + log_path;
        return false;
    }
    // The argument copies and pointers are built before the fork because allocating memory is not
    // async-signal-safe. `args` must not change afterwards, as `argv` points into its strings.
    std::vector<std::string> args = argv_text;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    HandOverEnvironment environment(current_environment(), 1);

    const pid_t pid = ::fork();
    if (pid == 0) {
        // Child: only async-signal-safe calls until exec.
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 1);
        }
        ::dup2(log_fd, 2);
        // Failures from here on reach the parent only as exit codes through reap(): 126 for socket
        // placement, 127 for a failed exec. start() has returned true by then.
        if (!place_sockets(&fd_, 1)) ::_exit(126);
        environment.place_pid();
        ::execve(argv[0], argv.data(), environment.envp());
        ::_exit(127);
    }
    ::close(log_fd);
    if (pid < 0) {
        error = "fork: " + std::string(std::strerror(errno));
        return false;
    }
    pid_ = pid;
    return true;
}

void Supervisor::request_stop() {
    // Without a child pid_ is -1, which kill() takes to mean every process the caller may signal.
    if (running()) ::kill(pid_, SIGTERM);
}

bool Supervisor::reap(int& exit_code) {
    if (!running()) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // WNOHANG makes waitpid() return 0 while the child still runs, so pid_ stays set for the next
    // poll.
    if (r != pid_) return false;
    // An exit with 3 gives 3; an end by SIGTERM (15) gives 143.
    exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return true;
}

int Supervisor::stop(int timeout_ms) {
    request_stop();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int code = -1;
    while (!reap(code)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            // SIGKILL cannot be caught, so this wait may block; it is repeated if a signal
            // interrupts it.
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
            return 128 + SIGKILL;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return code;
}

}  // namespace quorvane::supervisor
