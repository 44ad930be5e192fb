#!/bin/sh
# Functional check of the load tool on 127.0.0.1: the probe against the built
# server, one short paced run each through the server (once with rooms
# churning beside it) and the forwarder, a
# scrape of the metrics endpoint while the relay carries load, and a short
# hostile load of each kind.
# Exits 0 when all of them succeed. Nothing here judges speed.
# Usage: loadtool_check.sh SERVER FORWARDER LOAD
set -u
server_bin=$1
forwarder_bin=$2
load_bin=$3
server_pid=
forwarder_pid=
workdir=$(mktemp -d)

cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    [ -n "$forwarder_pid" ] && kill "$forwarder_pid" 2>/dev/null && wait "$forwarder_pid" 2>/dev/null
    rm -rf "$workdir"
}
trap cleanup EXIT

run_server() {
    exec "$server_bin" --port "$1" \
        --set max_rooms_per_ip=1000 --set max_clients_per_ip=10000 --set control_burst=100000 \
        --set control_per_s=100000 --set join_attempts_per_min=100000 --set relay_packets_per_s=100000 \
        --set relay_kbps=100000 --set relay_burst_kb=100000 \
        --set metrics_listen=127.0.0.1:"$1"
}
run_forwarder() {
    exec "$forwarder_bin" --port "$1" --seconds 30
}
run_threaded_server() {
    exec "$server_bin" --port "$1" --set io_threads=4 \
        --set max_rooms_per_ip=1000 --set max_clients_per_ip=10000 --set control_burst=100000 \
        --set control_per_s=100000 --set join_attempts_per_min=100000 --set relay_packets_per_s=100000 \
        --set relay_kbps=100000 --set relay_burst_kb=100000
}
run_expiring_server() {
    exec "$server_bin" --port "$1" \
        --set max_rooms_per_ip=1000 --set max_clients_per_ip=10000 --set control_burst=100000 \
        --set control_per_s=100000 --set join_attempts_per_min=100000 --set relay_packets_per_s=100000 \
        --set relay_kbps=100000 --set relay_burst_kb=100000 --set max_rooms=100000 \
        --set reply_prefix_kbps=0 --set reply_total_kbps=0 --set room_idle_timeout=5 --set member_timeout=3600
}
run_threaded_forwarder() {
    exec "$forwarder_bin" --port "$1" --threads 4 --seconds 30
}

# Starts run_$1 on a free port: tries a few ports, each until the program
# logs that it listens (at most 5 s) or exits because the port is taken.
# Sets started_pid and started_port.
start_on_free_port() {
    attempt=0
    while [ $attempt -lt 10 ]; do
        port=$(( 20000 + ( $$ * 7 + attempt * 131 ) % 40000 ))
        log="$workdir/$1.$port.log"
        "run_$1" "$port" >"$log" 2>&1 &
        started_pid=$!
        waited=0
        while [ $waited -lt 50 ] && kill -0 "$started_pid" 2>/dev/null; do
            if grep -q "listening on UDP" "$log"; then
                started_port=$port
                return 0
            fi
            sleep 0.1
            waited=$((waited + 1))
        done
        kill "$started_pid" 2>/dev/null && wait "$started_pid" 2>/dev/null
        cat "$log"
        attempt=$((attempt + 1))
    done
    return 1
}

start_on_free_port server || { echo "server did not start"; exit 1; }
server_pid=$started_pid
sport=$started_port
start_on_free_port forwarder || { echo "forwarder did not start"; exit 1; }
forwarder_pid=$started_pid
fport=$started_port

status=0
echo "== probe 127.0.0.1:$sport"
"$load_bin" --probe "127.0.0.1:$sport" --timeout-ms 500 --retries 2 || status=1
echo "== load through the server"
"$load_bin" --target server --server "127.0.0.1:$sport" --pairs 4 --size 100 --seconds 0.5 --rate 2000 \
    --send-threads 1 --recv-threads 1 --max-loss 0.01 || status=1
echo "== load through the server while rooms churn, with the status probe"
"$load_bin" --target server --server "127.0.0.1:$sport" --pairs 4 --size 100 --seconds 0.5 --rate 2000 \
    --send-threads 1 --recv-threads 1 --max-loss 0.01 --churn 4 --churn-rate 200 --status-every 20 \
    >"$workdir/churn.log" 2>&1 || { cat "$workdir/churn.log"; status=1; }
grep -E "churn|status" "$workdir/churn.log"
echo "== load through the forwarder"
"$load_bin" --target forwarder --forwarder "127.0.0.1:$fport" --pairs 4 --size 100 --seconds 0.5 --rate 2000 \
    --send-threads 1 --recv-threads 1 --max-loss 0.01 || status=1
echo "== load through a server and a forwarder with 4 threads each"
start_on_free_port threaded_server || { echo "threaded server did not start"; exit 1; }
threaded_server_pid=$started_pid
tsport=$started_port
start_on_free_port threaded_forwarder || { echo "threaded forwarder did not start"; exit 1; }
threaded_forwarder_pid=$started_pid
tfport=$started_port
"$load_bin" --compare --server "127.0.0.1:$tsport" --forwarder "127.0.0.1:$tfport" --threads 4 --pairs 32 \
    --size 100 --seconds 0.5 --rate 4000 --send-threads 1 --recv-threads 1 --max-loss 0.01 || status=1
kill "$threaded_server_pid" "$threaded_forwarder_pid" 2>/dev/null
wait "$threaded_server_pid" "$threaded_forwarder_pid" 2>/dev/null
echo "== metrics scrape while the relay carries load"
"$load_bin" --target server --server "127.0.0.1:$sport" --pairs 8 --size 100 --seconds 2 --rate 50000 \
    --send-threads 1 --recv-threads 1 >"$workdir/load.log" 2>&1 &
load_pid=$!
sleep 1
python3 - "$sport" "$workdir/metrics.txt" <<'EOF' || { echo "scrape during load failed"; status=1; }
import sys, urllib.request
with urllib.request.urlopen("http://127.0.0.1:%s/metrics" % sys.argv[1], timeout=2) as reply:
    body = reply.read()
    assert reply.status == 200, reply.status
open(sys.argv[2], "wb").write(body)
assert b"quorvane_relay_datagrams_total" in body
EOF
wait "$load_pid" || { cat "$workdir/load.log"; status=1; }
if command -v promtool >/dev/null 2>&1 && [ -s "$workdir/metrics.txt" ]; then
    promtool check metrics <"$workdir/metrics.txt" || status=1
fi
for kind in list join host; do
    echo "== hostile $kind load (forged sources on 127.77.77.0/24)"
    "$load_bin" --hostile "$kind" --server "127.0.0.1:$sport" --forged-rate 500 --seconds 0.5 --sources 14 \
        --players 2 --rooms 4 || status=1
done
if [ "$(id -u)" = 0 ]; then
    # A crowd from addresses of its own (a raw socket) whose silent rooms all
    # expire within the window while eight rooms relay: the probe is answered
    # throughout and the rooms left are the eight.
    echo "== a crowd of 2000 rooms that falls silent"
    start_on_free_port expiring_server || { echo "expiring server did not start"; exit 1; }
    expiring_pid=$started_pid
    crowd_port=$(( 41000 + $$ % 20000 ))
    "$load_bin" --server "127.0.0.1:$started_port" --crowd 2000 --flows 16 --rate 1000 --seconds 9 \
        --crowd-port "$crowd_port" >"$workdir/crowd.log" 2>&1 || { cat "$workdir/crowd.log"; status=1; }
    grep -E "probe|result" "$workdir/crowd.log"
    last=$(grep -E "^  t= *[0-9]+ s +rooms" "$workdir/crowd.log" | tail -1)
    case "$last" in
        *"rooms       8,"*) ;;
        *) echo "the silent rooms did not expire: $last"; status=1 ;;
    esac
    kill "$expiring_pid" && wait "$expiring_pid" 2>/dev/null
fi
echo "== probe against nothing must fail"
if "$load_bin" --probe "127.0.0.1:$fport" --timeout-ms 100 --retries 0 >/dev/null; then
    echo "probe of a forwarder reported success"
    status=1
fi
exit $status
