#!/usr/bin/env bash
# CPU of an online daemon whose one trace cannot be uploaded. A recording of
# one small trace is made offline; the trace is then registered in the state
# database with a session URI that is not on the backend's origin, so every
# upload attempt fails at once without a request. The daemon is launched
# online against the loopback test backend (tools/vessard-test-backend,
# 127.0.0.1 only) and, after a warm-up, its CPU time (utime + stime from
# /proc/<pid>/stat) is measured over DURATION seconds, with the failed
# attempts it logged meanwhile (a lower bound when the log file rotated).
#
#   bench/e2e/stuck_upload_cpu.sh                     # 60 s, build in ./build
#   VESSARD_BUILD=build-rel DURATION=30 bench/e2e/stuck_upload_cpu.sh
#
# Settings (environment):
#   VESSARD_BUILD   build directory holding vessard, tools/vessard-producer and
#                   tools/vessard-test-backend (default: <repo>/build)
#   VESSARD_BINARY  the daemon to measure (default: $VESSARD_BUILD/vessard)
#   DURATION        seconds measured (default 60)
#   WARMUP          seconds between the online launch and the measurement (default 10)
#   KEEP=1          keep the sandbox
set -euo pipefail

duration=${DURATION:-60}
warmup=${WARMUP:-10}
source "$(dirname "$0")/../daemon_sandbox.sh"
vessard=${VESSARD_BINARY:-$vessard}
source "$(dirname "$0")/test_backend.sh"

# cpu_ticks PID: utime + stime of the process, in clock ticks.
cpu_ticks() {
  local stat rest
  stat=$(< "/proc/$1/stat")
  rest=${stat##*) }
  read -ra f <<< "$rest"
  echo $(( f[11] + f[12] ))
}

# One recording with one small JSON trace, offline.
pid=$("$vessard" launch --background)
"$producer" -e 'wait-daemon 10000' -e 'start stuck 1 dataset=ds-1' \
  -e 'data stuck 1 JOINT_POSITIONS count=20 size=100' -e drain -e 'stop stuck 1' -e 'flush stuck 1' >/dev/null
for ((i = 0; i < 300; i++)); do
  [[ $(sql "SELECT COUNT(*) FROM traces WHERE write_status = 'written'") -ge 1 ]] && break
  sleep 0.1
done
[[ $(sql "SELECT COUNT(*) FROM traces WHERE write_status = 'written'") -ge 1 ]] || { echo "trace never written" >&2; exit 1; }
"$vessard" stop >/dev/null
pid=

# Announced and registered, with a session URI on another origin (a port
# nothing listens on): the daemon refuses to send anything to it.
sqlite3 "$db" "
  UPDATE recordings SET recording_id = 'rec-stuck', backend_start_notified_at = CURRENT_TIMESTAMP,
    backend_stop_notified_at = CURRENT_TIMESTAMP;
  UPDATE traces SET registration_status = 'registered', upload_status = 'queued',
    upload_session_uris = json_object(data_type || '/' || COALESCE(data_type_name, '_') || '/trace.json',
                                      'http://127.0.0.1:1/upload/unusable');"

start_test_backend
go_online org-bench
pid=$("$vessard" launch --background)
sleep "$warmup"

log=$KORVALITH_DAEMON_LOG_PATH
count_failures() { cat "$log"* 2>/dev/null | grep -c 'upload failed; rolling back to retrying' || true; }
ticks0=$(cpu_ticks "$pid"); t0=$(now); fails0=$(count_failures)
sleep "$duration"
ticks1=$(cpu_ticks "$pid"); t1=$(now); fails1=$(count_failures)

awk -v d=$((ticks1 - ticks0)) -v hz="$clk_tck" -v t0="$t0" -v t1="$t1" -v f=$((fails1 - fails0)) \
    -v status="$(sql "SELECT upload_status FROM traces")" 'BEGIN {
  secs = t1 - t0
  if (f < 0) f = 0
  printf "daemon CPU over %.1f s: %.2f s (%.2f%% of a core); failed upload attempts logged: %d (%.1f/s); trace: %s\n",
         secs, d / hz, 100 * d / hz / secs, f, f / secs, status
}'
