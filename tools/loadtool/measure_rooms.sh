#!/bin/sh
# Relay latency on an empty and on a full server: for each room count, starts
# the server pinned to one core, fills it with that many idle public rooms
# (quorvane-load --rooms, a raw socket: run as root), runs paced relay flows
# for SECONDS (several ticks and, with a statistics file, a minute save when
# SECONDS >= 60) and prints the result line; then stops the server.
#
# Usage: measure_rooms.sh BUILD_DIR [SECONDS] [COUNTS] [RATE] [CORE]
#   COUNTS  idle room counts, quoted list (default "100 999950": with the 50
#           pairs of the flows, 1 000 000 rooms in all)
#   RATE    relayed datagrams/s over all flows (default 20000)
set -u
build=${1:?build directory}
seconds=${2:-6}
counts=${3:-"100 999950"}
rate=${4:-20000}
core=${5:-0}
port=47260
server_pid=
workdir=$(mktemp -d)

cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    rm -rf "$workdir"
}
trap cleanup EXIT INT TERM

for count in $counts; do
    taskset -c "$core" "$build/src/quorvane-server" --port $port \
        --set max_rooms_per_ip=1000 --set max_clients_per_ip=10000 --set control_burst=100000 \
        --set control_per_s=100000 --set join_attempts_per_min=100000 --set relay_packets_per_s=100000 \
        --set relay_kbps=100000 --set relay_burst_kb=100000 \
        --set max_rooms=1000000 --set room_idle_timeout=3600 --set room_max_age_hours=168 \
        --set stats_file="$workdir/stats.json" 2>"$workdir/server.log" &
    server_pid=$!
    waited=0
    until grep -q "listening on UDP" "$workdir/server.log"; do
        kill -0 "$server_pid" 2>/dev/null || { echo "server did not start:"; cat "$workdir/server.log"; exit 1; }
        [ $waited -ge 50 ] && { echo "server did not start within 5 s"; exit 1; }
        sleep 0.1
        waited=$((waited + 1))
    done
    echo "=== $count idle rooms"
    "$build/tools/loadtool/quorvane-load" --server 127.0.0.1:$port --rooms "$count" --pairs 50 \
        --rate "$rate" --seconds "$seconds" --server-pid "$server_pid" | grep -E "idle rooms|latency|result|FAILED"
    grep VmRSS /proc/$server_pid/status
    kill "$server_pid" && wait "$server_pid" 2>/dev/null
    server_pid=
done
