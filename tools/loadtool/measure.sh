#!/bin/sh
# Measures the server against the bare forwarder on this machine, for each
# thread count N: starts the server with io_threads=N and the forwarder with
# --threads N, both pinned to the cores 0..N-1, runs quorvane-load --compare
# for each payload size from the other cores, then a paced run of each below
# the server's saturation, and stops what it started. Every run is bounded by
# --seconds; the whole script takes about
# (seconds + 1) * 4 * (number of sizes) * (number of thread counts) seconds.
#
# Usage: measure.sh BUILD_DIR [SECONDS] [SIZES] [THREADS] [PAIRS]
#   BUILD_DIR   a build directory with quorvane-server, quorvane-forwarder and quorvane-load
#   SECONDS     sending time of each run (default 5)
#   SIZES       payload sizes, quoted list (default "100 1000")
#   THREADS     thread counts, quoted list (default "1")
#   PAIRS       rooms, a host and a joiner socket each (default 128)
# The load tool gets the cores N..(n-1), with (n-N)/2 sending and as many
# receiving threads; it says so when that is too few for the target.
# Set PACED=0.7 (the default) for the paced runs at that fraction of the
# server's saturation figure, or PACED=0 for none.
# Set PERF=1 to record `perf record -g` of the server during its saturation
# run at the largest N (written to perf-server-N-S.data in the current
# directory, beside server.log and forwarder.log, the logs of the two programs).
set -u
build=${1:?build directory}
seconds=${2:-5}
sizes=${3:-"100 1000"}
thread_counts=${4:-1}
pairs=${5:-128}
paced=${PACED:-0.7}
cpus=$(nproc)
server_port=47250
forwarder_port=47350
server_bin=$build/src/quorvane-server
forwarder_bin=$build/tools/loadtool/quorvane-forwarder
load_bin=$build/tools/loadtool/quorvane-load
server_pid=
forwarder_pid=
largest=0
for n in $thread_counts; do [ "$n" -gt "$largest" ] && largest=$n; done

stop_both() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    [ -n "$forwarder_pid" ] && kill "$forwarder_pid" 2>/dev/null && wait "$forwarder_pid" 2>/dev/null
    server_pid=
    forwarder_pid=
}
trap stop_both EXIT INT TERM

for n in $thread_counts; do
    if [ "$n" -ge "$cpus" ]; then
        echo "=== $n threads: skipped, this machine has $cpus CPUs"
        continue
    fi
    target_cores=0-$((n - 1))
    tool_cores=$n-$((cpus - 1))
    tool_threads=$(( (cpus - n) / 2 ))
    [ "$tool_threads" -lt 1 ] && tool_threads=1
    taskset -c "$target_cores" "$server_bin" --port $server_port --set io_threads="$n" \
        --set max_rooms_per_ip=1000 --set max_clients_per_ip=10000 --set control_burst=100000 \
        --set control_per_s=100000 --set join_attempts_per_min=100000 --set relay_packets_per_s=100000 \
        --set relay_kbps=100000 --set relay_burst_kb=100000 2>server.log &
    server_pid=$!
    # The forwarder stops by itself after a generous bound, even if this script is killed hard.
    taskset -c "$target_cores" "$forwarder_bin" --port $forwarder_port --threads "$n" --seconds 1800 2>forwarder.log &
    forwarder_pid=$!
    # Both log a line with "listening on UDP" once their sockets are bound.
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
            --server-pid "$server_pid" --forwarder-pid "$forwarder_pid" --target-core "$target_cores" \
            --threads "$n" --send-threads "$tool_threads" --recv-threads "$tool_threads" \
            --pairs "$pairs" --seconds "$seconds" "$@"
    }

    for size in $sizes; do
        echo "=== $n thread(s), saturation, payload $size bytes"
        if [ "${PERF:-0}" = 1 ] && [ "$n" = "$largest" ] && command -v perf >/dev/null; then
            perf record -g -o "perf-server-$n-$size.data" -p "$server_pid" -- sleep "$seconds" >/dev/null 2>&1 &
            perf_pid=$!
            load --compare --size "$size" | tee measure-run.log
            wait "$perf_pid"
        else
            load --compare --size "$size" | tee measure-run.log
        fi
        rate=$(sed -n 's/.*target=server .*per_s=\([0-9]*\).*/\1/p' measure-run.log | head -n 1)
        if [ -n "$rate" ] && [ "$paced" != 0 ]; then
            rate=$(awk "BEGIN { printf \"%d\", $rate * $paced }")
            echo "=== $n thread(s), paced at $rate datagrams/s ($paced of the server's saturation), payload $size bytes"
            load --target server --size "$size" --rate "$rate"
            load --target forwarder --size "$size" --rate "$rate"
        fi
    done
    stop_both
done
rm -f measure-run.log
