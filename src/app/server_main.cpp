#include "app/server_main.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/carried_state.hpp"
#include "app/clock.hpp"
#include "app/command_line.hpp"
#include "app/log.hpp"
#include "app/main_loop.hpp"
#include "app/metrics.hpp"
#include "app/reload.hpp"
#include "core/stats_io.hpp"
#include "app/status_query.hpp"
#include "config/settings_summary.hpp"
#include "core/server.hpp"
#include "net/address.hpp"
#include "net/port_sockets.hpp"
#include "net/socket_activation.hpp"
#include "net/udp_socket.hpp"
#include "stats/stats_lock.hpp"

namespace quorvane {

namespace {

// The only state shared with the signal handlers.
std::atomic<bool> stop_requested{false};
std::atomic<bool> reload_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flags must be safe in a signal handler");

// The main loop of the last serve() with its core, not freed (see its end).
MainLoop* loop_kept_at_exit = nullptr;

extern "C" void on_stop_signal(int) { stop_requested.store(true); }
extern "C" void on_reload_signal(int) { reload_requested.store(true); }

// A write to a pipe or socket whose reader has gone (standard error piped
// into a log reader that died, say) must fail with EPIPE, not end the
// process: the line is lost, the server goes on.
void ignore_broken_pipes() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
}

void install_signal_handlers() {
    stop_requested.store(false);
    reload_requested.store(false);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a wait in progress returns early
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    action.sa_handler = on_reload_signal;
    sigaction(SIGHUP, &action, nullptr);
}

// The address the socket binds to: 0 for all local addresses, else `bind` resolved.
bool bind_address(const Settings& settings, uint32_t& address, std::string& error) {
    address = 0;
    if (settings.bind.empty() || settings.bind == "0.0.0.0") {
        return true;
    }
    Endpoint resolved;
    if (!resolve_address(settings.bind, settings.port, resolved, error)) {
        error = "bind: " + error;
        return false;
    }
    address = resolved.address;  // the socket's port is always the port setting
    return true;
}

// The server's sockets: the ones a service manager handed over, or
// `io_threads` of them bound from the `port` and `bind` settings.
bool open_server_sockets(const Settings& settings, std::vector<std::unique_ptr<UdpSocket>>& sockets,
                         std::string& error) {
    std::vector<int> handed_over;
    if (!activated_udp_sockets(handed_over, error)) {
        return false;
    }
    const auto wanted = static_cast<size_t>(settings.io_threads);
    if (handed_over.empty()) {
        uint32_t address = 0;
        return bind_address(settings, address, error) &&
               open_port_sockets(settings.port, address, wanted, sockets, error);
    }
    // One I/O thread serves each socket; a socket left unread would swallow its datagrams.
    if (handed_over.size() != wanted) {
        error = "socket activation: " + std::to_string(handed_over.size()) +
                " sockets handed over, this server serves exactly " + std::to_string(wanted);
        for (int fd : handed_over) ::close(fd);
        return false;
    }
    if (!same_binding(handed_over, error)) {
        for (int fd : handed_over) ::close(fd);
        return false;
    }
    for (size_t i = 0; i < handed_over.size(); ++i) {
        auto socket = std::make_unique<UdpSocket>();
        if (!socket->adopt(handed_over[i], error)) {
            for (size_t k = i + 1; k < handed_over.size(); ++k) ::close(handed_over[k]);
            sockets.clear();
            return false;
        }
        sockets.push_back(std::move(socket));
    }
    log_line(std::string(wanted == 1 ? "using the UDP socket" : "using the " + std::to_string(wanted) + " UDP sockets") +
             " handed over by the service manager (port " + std::to_string(sockets.front()->local_port()) +
             "); port and bind are not used");
    return true;
}

// Locks and loads the statistics file named by the settings; false when
// start-up must end. `lock` is held from here to the process's end.
bool load_statistics(const Settings& settings, Server& server, StatsFileLock& lock) {
    if (settings.stats_file.empty()) {
        return true;
    }
    const std::string& path = settings.stats_file;
    std::string error;
    if (!lock.acquire(path, error)) {
        log_line(error);
        return false;
    }
    if (!error.empty()) {
        log_line(error);  // not locked, but nothing can be saved there either
    }
    std::string reason;
    switch (load_stats(server, path, &reason)) {
        case LoadOutcome::no_file:
            return true;
        case LoadOutcome::not_readable:
            log_line("statistics file " + path +
                     " is not readable: starting from zero (the file is overwritten)");
            return true;
        case LoadOutcome::loaded:
            log_line("statistics loaded from " + path);
            return true;
        case LoadOutcome::cannot_read:
            // Starting from zero here would overwrite a file we never read.
            log_line("cannot read " + path + ": " + reason);
            return false;
    }
    return false;
}

}  // namespace

int serve(const Settings& start_settings, const CommandLine& command_line) {
    StatsFileLock stats_lock;  // declared first: released after everything else, the last save included
    // The process's copy; SIGHUP changes its live keys.
    Settings settings = start_settings;
    // First: a SIGHUP (systemctl reload) while a large state loads must wait
    // for the loop, not end the process with the default action.
    install_signal_handlers();
    std::string error;
    std::vector<std::unique_ptr<UdpSocket>> sockets;
    if (!open_server_sockets(settings, sockets, error)) {
        log_line(error);
        return 1;
    }
    std::unique_ptr<MetricsEndpoint> metrics;
    if (!settings.metrics_listen.empty()) {
        metrics = std::make_unique<MetricsEndpoint>();
        if (!metrics->start(settings.metrics_listen, error)) {
            log_line(error);
            return 1;
        }
    }

    auto server = std::make_unique<Server>(settings, 0);
    server->set_log_sink(process_log_sink());
    server->set_wall_clock(unix_seconds);
    if (!load_statistics(settings, *server, stats_lock)) {
        return 1;
    }
    CoreClock clock;
    if (!load_carried_state(settings, *server, clock)) {
        return 1;
    }
    {
        std::vector<UdpSocket*> loop_sockets;
        for (const auto& socket : sockets) loop_sockets.push_back(socket.get());
        // From here the loop owns the Server: every thread, the reload and the saves reach it through its lock.
        auto owned_loop = std::make_unique<MainLoop>(settings, loop_sockets, std::move(server), metrics.get(), clock);
        MainLoop& loop = *owned_loop;
        // Publishes the first metrics text: a scraper that waits for the
        // start-up line never gets "no metrics published yet".
        loop.start(clock.now_ms());
        log_line("version " + std::string(PROGRAM_VERSION) + " listening on UDP " +
                 std::to_string(sockets.front()->local_port()) + " (" + settings_summary(settings) + ")");
        loop.run(stop_requested, reload_requested, [&](Server& core) {
            for (const std::string& line : reload_settings(command_line, settings)) log_line(line);
            core.set_settings(settings);
        });
        // Nothing is read from the sockets after this: what arrives waits there for the next process.
        loop.with_core(0, [&](Server& core, uint64_t) { save_carried_state(settings, core, clock); });
        loop.finish();
        // The process ends next. Freeing every room and client one by one
        // would add about a second per million rooms to the stop, and so to
        // the silence a restart makes, for nothing: the loop and its core are
        // kept (still reachable, so a leak checker does not count them; their
        // threads have ended) and the system takes them back at exit.
        loop_kept_at_exit = owned_loop.release();
    }
    if (metrics) {
        metrics->stop();
    }
    sockets.clear();  // closes them
    return 0;
}

namespace {

int run_program(int argc, const char* const* argv) {
    const CommandLine command_line = parse_command_line(argc, argv);
    switch (command_line.action) {
        case CommandLine::Action::version:
            std::printf("%s %s\n", std::string(PROGRAM_NAME).c_str(), std::string(PROGRAM_VERSION).c_str());
            return 0;
        case CommandLine::Action::help:
            std::printf("%s\n", std::string(HELP_TEXT).c_str());
            return 0;
        case CommandLine::Action::unknown_option:
            std::fprintf(stderr, "unknown option %s (--help)\n", command_line.argument.c_str());
            return 1;
        case CommandLine::Action::query:
            return run_status_query(command_line.argument);
        case CommandLine::Action::serve:
            break;
    }
    Settings settings;
    std::string error;
    if (!build_settings(command_line, settings, error)) {
        log_line(error);
        return 1;
    }
    return serve(settings, command_line);
}

}  // namespace

int run_server_main(int argc, const char* const* argv) {
    ignore_broken_pipes();
    const int code = run_program(argc, argv);
    // The last lines (a start-up failure, "stopping") are written before the
    // process ends; a reader that does not read holds the exit up by at most
    // LOG_STOP_STALL (and one that reads slowly by LOG_STOP_WAIT), and the
    // statistics and the state were saved before it.
    (void)flush_log(LOG_STOP_WAIT, LOG_STOP_STALL);
    return code;
}

}  // namespace quorvane
