#!/bin/sh
# What verbose logging costs the relay while rooms churn. For each case the
# server starts pinned to one core with raised limits; 50 pairs relay, each
# run for SECONDS, while CHURN sources host and leave rooms (quorvane-load
# --churn, with its status probe every 10 ms):
#   saturation    the pairs as fast as the tool sends, churn as fast as answered
#                 (the throughput; the flood fills the server's receive queue, so
#                 most of the churn's and the probe's requests are lost there);
#   paced         the pairs at RATE, churn as fast as answered (loss, latency,
#                 the churn achieved, the status answers);
#   fixed churn   the pairs at RATE, churn at CHURN_RATE rooms/s (the server's
#                 CPU for the same work);
# during the paced runs `quorvane-server --query` runs every 200 ms and is timed. Then
# SIGTERM, and the time until the process has ended and its exit code.
#   off    verbose off, standard error to a file
#   file   verbose on, standard error to a file
#   pipe   verbose on, standard error to a pipe read 1 KB every 100 ms (10 KB/s)
#   quiet  verbose off and no churn: the relay alone
# The cases run in turn REPEATS times, so that the machine's load falls alike on each.
#
# Usage: measure_verbose.sh BUILD_DIR [SECONDS] [CASES] [RATE] [CORE] [CHURN] [REPEATS] [CHURN_RATE]
#   SECONDS     each run's window (default 5)
#   CASES       quoted list (default "off file pipe")
#   RATE        the paced runs' datagrams/s over all flows (default 20000)
#   CORE        the server's core (default 0); the tool and the reader run on the others
#   CHURN       churning sources (default 40)
#   REPEATS     rounds of the cases (default 1)
#   CHURN_RATE  rooms/s of the fixed-churn run (default 10000)
#   SERVER      (environment) the server binary, default BUILD_DIR/src/quorvane-server
set -u
build=${1:?build directory}
seconds=${2:-5}
cases=${3:-"off file pipe"}
rate=${4:-20000}
core=${5:-0}
churn=${6:-40}
repeats=${7:-1}
churn_rate=${8:-10000}
port=47280
metrics_port=47281
server_pid=
reader_pid=
query_pid=
watchdog_pid=
workdir=$(mktemp -d)
others=$(awk -v c="$core" 'BEGIN { n = 0 } /^processor/ { if ($3 != c) { printf "%s%s", (n ? "," : ""), $3; n++ } }' /proc/cpuinfo)
server=${SERVER:-$build/src/quorvane-server}

cleanup() {
    for pid in $query_pid $watchdog_pid $server_pid $reader_pid; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$workdir"
}
trap cleanup EXIT INT TERM

now_ms() { echo $(($(date +%s%N) / 1000000)); }

start_server() {  # verbose (true|false), where standard error goes (file|pipe)
    cat >"$workdir/server.conf" <<CONF
max_rooms_per_ip = 1000
max_clients_per_ip = 10000
control_burst = 100000
control_per_s = 100000
join_attempts_per_min = 100000
relay_packets_per_s = 100000
relay_kbps = 100000
relay_burst_kb = 100000
reply_prefix_kbps = 0
reply_total_kbps = 0
verbose = $1
metrics_listen = 127.0.0.1:$metrics_port
CONF
    rm -f "$workdir/server.log" "$workdir/stderr"
    if [ "$2" = pipe ]; then
        mkfifo "$workdir/stderr"
        # The slow reader: 1 KB at a time, then 100 ms asleep; keeps what it read.
        taskset -c "$others" python3 -c '
import os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY)
with open(sys.argv[2], "wb") as out:
    while True:
        b = os.read(fd, 1024)
        if not b:
            break
        out.write(b)
        out.flush()
        time.sleep(0.1)
' "$workdir/stderr" "$workdir/server.log" &
        reader_pid=$!
        taskset -c "$core" "$server" --port $port --config "$workdir/server.conf" 2>"$workdir/stderr" &
    else
        taskset -c "$core" "$server" --port $port --config "$workdir/server.conf" 2>"$workdir/server.log" &
    fi
    server_pid=$!
    waited=0
    until "$server" --query 127.0.0.1:$port >/dev/null 2>&1; do
        kill -0 "$server_pid" 2>/dev/null || { echo "server did not start:"; cat "$workdir/server.log"; exit 1; }
        [ $waited -ge 20 ] && { echo "server did not answer within 20 s"; exit 1; }
        waited=$((waited + 1))
    done
}

# `quorvane-server --query` every 200 ms until killed: "MS EXIT" per line.
query_loop() {
    while :; do
        t0=$(now_ms)
        "$server" --query 127.0.0.1:$port >/dev/null 2>&1
        rc=$?
        echo "$(($(now_ms) - t0)) $rc"
        sleep 0.2
    done
}

load() {
    taskset -c "$others" "$build/tools/loadtool/quorvane-load" --server 127.0.0.1:$port --server-pid "$server_pid" \
        --target-core "$core" --pairs 50 --seconds "$seconds" "$@"
}

stop_server() {
    dropped=$(curl -s "http://127.0.0.1:$metrics_port/metrics" | awk '/^quorvane_log_lines_dropped_total/ { print $2 }')
    t0=$(now_ms)
    kill -TERM "$server_pid"
    (sleep 10 && kill -KILL "$server_pid" 2>/dev/null) &
    watchdog_pid=$!
    wait "$server_pid"
    rc=$?
    t1=$(now_ms)
    kill "$watchdog_pid" 2>/dev/null
    wait "$watchdog_pid" 2>/dev/null
    watchdog_pid=
    echo "  stop       SIGTERM to exit $((t1 - t0)) ms, exit code $rc; log lines dropped: ${dropped:-?}"
    server_pid=
    if [ -n "$reader_pid" ]; then
        kill "$reader_pid" 2>/dev/null
        wait "$reader_pid" 2>/dev/null
        reader_pid=
    fi
    echo "  log        $(wc -c <"$workdir/server.log") bytes read; $(grep -c 'log lines dropped' "$workdir/server.log") lines on dropped lines"
}

round=0
while [ $round -lt "$repeats" ]; do
    round=$((round + 1))
    for case in $cases; do
        echo "=== $case, round $round (load average $(cut -d' ' -f1-3 /proc/loadavg))"
        sources=$churn
        case $case in
        off) start_server false file ;;
        file) start_server true file ;;
        pipe) start_server true pipe ;;
        quiet) start_server false file; sources=0 ;;
        *) echo "unknown case $case"; exit 2 ;;
        esac
        echo "--- saturation"
        load --rate 0 --churn "$sources" --status-every 10 | grep -E "throughput|cpu|cores|churn|result|FAILED"
        query_loop >"$workdir/queries" &
        query_pid=$!
        echo "--- paced at $rate/s"
        load --rate "$rate" --churn "$sources" --status-every 10 | grep -E "lost|latency|cores|churn|status|result|FAILED"
        echo "--- paced at $rate/s, churn at $churn_rate/s"
        load --rate "$rate" --churn "$sources" --churn-rate "$churn_rate" --status-every 10 |
            grep -E "latency|cpu|cores|churn|status|result|FAILED"
        kill "$query_pid"
        wait "$query_pid" 2>/dev/null
        query_pid=
        sort -n "$workdir/queries" | awk '{ ms[NR] = $1; if ($2 != 0) failed++ }
            END { printf "  --query    %d runs, %d unanswered; median %d ms, longest %d ms\n", NR, failed, ms[int((NR + 1) / 2)], ms[NR] }'
        stop_server
    done
done
