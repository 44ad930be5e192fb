#!/bin/sh
# Measures the server against the bare forwarder on this machine: starts both
# pinned to one core, runs quorvane-load --compare for each payload size, then
# paced runs below the forwarder's saturation, and stops what it started.
# Every run is bounded by --seconds; the whole script takes about
# (seconds + 1) * 2 * (number of sizes) * (1 + number of RATES) seconds.
#
# Usage: measure.sh BUILD_DIR [SECONDS] [SIZES] [CORE] [TOOL_CORES]
#   BUILD_DIR   a build directory with quorvane-server, quorvane-forwarder and quorvane-load
#   SECONDS     sending time of each run (default 5)
#   SIZES       payload sizes, quoted list (default "100 1000")
#   CORE        the core of the server and the forwarder (default 0)
#   TOOL_CORES  the cores of the load tool (default 1-(n-1))
# Set RATES="150000 100000" for paced runs of the server and the forwarder at
# those datagram rates (pick them below the saturation figures first measured).
# Set PERF=1 to record `perf record -g` of the server during its first run
# (written to perf-server-S.data in the current directory, beside server.log
# and forwarder.log, the logs of the two programs).
set -u
build=${1:?build directory}
seconds=${2:-5}
sizes=${3:-"100 1000"}
core=${4:-0}
tool_cores=${5:-1-$(($(nproc) - 1))}
server_port=47250
forwarder_port=47350
server_bin=$build/src/quorvane-server
forwarder_bin=$build/tools/loadtool/quorvane-forwarder
load_bin=$build/tools/loadtool/quorvane-load
server_pid=
forwarder_pid=

cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    [ -n "$forwarder_pid" ] && kill "$forwarder_pid" 2>/dev/null && wait "$forwarder_pid" 2>/dev/null
}
trap cleanup EXIT INT TERM

taskset -c "$core" "$server_bin" --port $server_port \
    --set max_rooms_per_ip=1000 --set max_clients_per_ip=10000 --set control_burst=100000 \
    --set control_per_s=100000 --set join_attempts_per_min=100000 --set relay_packets_per_s=100000 \
    --set relay_kbps=100000 --set relay_burst_kb=100000 2>server.log &
server_pid=$!
# The forwarder stops by itself after a generous bound, even if this script is killed hard.
taskset -c "$core" "$forwarder_bin" --port $forwarder_port --seconds 900 2>forwarder.log &
forwarder_pid=$!
# Both log a line with "listening on UDP" once their socket is bound.
waited=0
until grep -q "listening on UDP" server.log && grep -q "listening on UDP" forwarder.log; do
    kill -0 "$server_pid" 2>/dev/null || { echo "server did not start:"; cat server.log; exit 1; }
    kill -0 "$forwarder_pid" 2>/dev/null || { echo "forwarder did not start:"; cat forwarder.log; exit 1; }
    [ $waited -ge 50 ] && { echo "server or forwarder did not start within 5 s"; exit 1; }
    sleep 0.1
    waited=$((waited + 1))
done

load() {
    taskset -c "$tool_cores" "$load_bin" --server 127.0.0.1:$server_port --forwarder 127.0.0.1:$forwarder_port \
        --server-pid "$server_pid" --forwarder-pid "$forwarder_pid" --target-core "$core" --seconds "$seconds" "$@"
}

for size in $sizes; do
    echo "=== saturation, payload $size bytes"
    if [ "${PERF:-0}" = 1 ] && command -v perf >/dev/null; then
        perf record -g -o "perf-server-$size.data" -p "$server_pid" -- sleep "$seconds" >/dev/null 2>&1 &
        perf_pid=$!
        load --target server --size "$size"
        wait "$perf_pid"
        load --target forwarder --size "$size"
    else
        load --compare --size "$size"
    fi
done
for size in $sizes; do
    for rate in ${RATES:-}; do
        echo "=== paced, payload $size bytes, $rate datagrams/s"
        load --target server --size "$size" --rate "$rate"
        load --target forwarder --size "$size" --rate "$rate"
    done
done
