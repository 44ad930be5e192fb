#!/bin/sh
# Mass expiry, reload and many flows on a server full of rooms with members
# (quorvane-load --crowd; a raw socket: run as root). For each room count:
#   expiry  the rooms fall due together: the server starts with a one-hour
#           idle timeout, the crowd is set up, then a reload (SIGHUP) shortens
#           it to 5 s (its minimum), so that every silent room is due at the next tick, while
#           FLOWS flows keep their rooms alive and the probe records the gaps;
#   reload  the same reload to a timeout of 1800 s: every room is scheduled
#           again and none is due;
#   flows   FLOWS flows, then as many flows as there are members, at RATE in all,
#           delivered datagrams per CPU-second of the server.
# Prints each run's probe, flow and result lines; stops the server after each.
#
# Usage: measure_crowd.sh BUILD_DIR [COUNTS] [CASES] [RATE] [CORE] [FLOWS]
#   COUNTS  room counts, quoted list (default "200000 1000000")
#   CASES   quoted list of expiry, reload, flows (default all three)
#   RATE    relayed datagrams/s over all flows (default 20000)
#   CORE    the server's core (default 0); the tool runs on the others
#   FLOWS   flows beside the crowd (default 256)
set -u
build=${1:?build directory}
counts=${2:-"200000 1000000"}
cases=${3:-"expiry reload flows"}
rate=${4:-20000}
core=${5:-0}
flows=${6:-256}
port=47270
server_pid=
workdir=$(mktemp -d)
others=$(awk -v c="$core" 'BEGIN { n = 0 } /^processor/ { if ($3 != c) { printf "%s%s", (n ? "," : ""), $3; n++ } }' /proc/cpuinfo)

cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    rm -rf "$workdir"
}
trap cleanup EXIT INT TERM

start_server() {  # idle timeout in s
    cat >"$workdir/server.conf" <<CONF
max_rooms_per_ip = 1000
max_clients_per_ip = 10000
control_burst = 100000
control_per_s = 100000
join_attempts_per_min = 100000
relay_packets_per_s = 100000
relay_kbps = 100000
relay_burst_kb = 100000
max_rooms = 1000000
reply_prefix_kbps = 0
reply_total_kbps = 0
room_max_age_hours = 168
member_timeout = 3600
room_idle_timeout = $1
stats_file = $workdir/stats.json
CONF
    taskset -c "$core" "$build/src/quorvane-server" --port $port --config "$workdir/server.conf" 2>"$workdir/server.log" &
    server_pid=$!
    waited=0
    until grep -q "listening on UDP" "$workdir/server.log"; do
        kill -0 "$server_pid" 2>/dev/null || { echo "server did not start:"; cat "$workdir/server.log"; exit 1; }
        [ $waited -ge 50 ] && { echo "server did not start within 5 s"; exit 1; }
        sleep 0.1
        waited=$((waited + 1))
    done
}

stop_server() {
    grep VmRSS /proc/$server_pid/status
    kill "$server_pid" && wait "$server_pid" 2>/dev/null
    server_pid=
}

load() {
    taskset -c "$others" "$build/tools/loadtool/quorvane-load" --server 127.0.0.1:$port --server-pid "$server_pid" "$@"
}

for count in $counts; do
    for case in $cases; do
        echo "=== $case, $count rooms (load average $(cut -d' ' -f1-3 /proc/loadavg))"
        case $case in
        expiry)
            start_server 3600
            sed -i 's/^room_idle_timeout = .*/room_idle_timeout = 5/' "$workdir/server.conf"
            load --crowd "$count" --flows "$flows" --rate "$rate" --seconds 20 --hup-at 6
            ;;
        reload)
            start_server 3600
            sed -i 's/^room_idle_timeout = .*/room_idle_timeout = 1800/' "$workdir/server.conf"
            load --crowd "$count" --flows "$flows" --rate "$rate" --seconds 10 --hup-at 3
            ;;
        flows)
            start_server 3600
            load --crowd "$count" --flows "$flows" --rate "$rate" --seconds 10 | grep -E "crowd|flows|cpu|result"
            load_flows=$((2 * count))
            echo "--- all $load_flows members active"
            load --crowd "$count" --flows "$load_flows" --rate "$rate" --seconds 10 | grep -E "crowd|flows|cpu|result"
            ;;
        esac
        stop_server
    done
done
