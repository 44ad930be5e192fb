#!/usr/bin/env bash
# Measures restarts through the held socket at several sizes: for each room
# count, quorvane-restart-check fills the server with idle host-only rooms
# (run as root: raw socket) beside its 50 relaying pairs, restarts it under
# that load and reports per restart the stop, the silence, the datagrams lost
# and those the kernel dropped from the held socket's full queue; the save and
# load lines of the server's log follow. Loopback only.
#
#   tools/supervisor/measure_restart.sh [BUILD_DIR] [ROOM_COUNTS] [RESTARTS]
#
# BUILD_DIR defaults to build/release; ROOM_COUNTS (rooms in all, the 50
# pairs' included) to "1000 100000 1000000"; RESTARTS to 3.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/release}"
counts="${2:-1000 100000 1000000}"
restarts="${3:-3}"
scratch="$(mktemp -d /tmp/qv-measure-restart.XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for count in $counts; do
    idle=$((count - 50))
    rm -f "$scratch/state.bin" "$scratch/server.log"
    echo "=== $count rooms ($idle idle)"
    timeout 900 "$build/tools/quorvane-restart-check" --pairs 50 --rate 100 --restarts "$restarts" --seconds 4 \
        --idle-rooms "$idle" --log "$scratch/server.log" -- \
        "$build/src/quorvane-server" --set "state_file=$scratch/state.bin" --set max_rooms_per_ip=1000 \
        --set max_clients_per_ip=10000 --set join_attempts_per_min=100000 --set control_per_s=100000 \
        --set control_burst=100000 --set max_rooms=1000000 --set room_idle_timeout=3600 \
        --set room_max_age_hours=168 || true
    grep -E 'state (saved|loaded)' "$scratch/server.log" | sed 's/^/  /'
    echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
done
