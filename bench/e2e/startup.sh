#!/usr/bin/env bash
# Start-up benchmark of a real daemon (offline, sandboxed), in one run:
#  - `vessard launch --background` until it prints its pid (the daemon has
#    reported readiness), beside the three ffmpeg runs of the launch
#    preflight started alone from this shell the way the daemon starts them
#    (each timed on its own, their sum, and all three at once);
#  - the same launch over a database holding 10,000 recordings beside an
#    empty database. The database is made by the daemon's own migrations (one
#    launch) and filled with sqlite3: stopped recordings of three written
#    traces each, one in ten cancelled (one of its traces failed), as a
#    previous run leaves them; every launch gets a fresh copy.
# Launches alternate between the cases; every figure is the median of ROUNDS.
#
#   bench/e2e/startup.sh                       # build in ./build
#   VESSARD_BUILD=build-rel ROUNDS=21 bench/e2e/startup.sh
#
# Settings (environment):
#   VESSARD_BUILD  build directory holding vessard (default: <repo>/build)
#   BENCH_DIR      directory a sandbox is made below (default: /tmp)
#   ROUNDS         launches per case (default 11)
#   RECORDINGS     recordings in the large database (default 10000)
#   KEEP=1         keep the sandbox
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${VESSARD_BUILD:-$repo/build}
vessard=$build/vessard
rounds=${ROUNDS:-11}
recordings=${RECORDINGS:-10000}
[[ -x $vessard ]] || { echo "missing $vessard (build the vessard target)" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "needs the sqlite3 command" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "needs ffmpeg on PATH" >&2; exit 1; }

sandbox=$(mktemp -d "${BENCH_DIR:-/tmp}/vessard-startup-XXXXXX")
home=$sandbox/home
db=$home/.korvalith/vessard/state.db
mkdir -p "$home" "$sandbox/tmp" "$sandbox/ff"
export HOME=$home TMPDIR=$sandbox/tmp TIDEPOOL_ROOT=$sandbox/tidepool KRV_OFFLINE=1 NO_COLOR=1 VESSARD_LOG=${VESSARD_LOG:-info}
export KORVALITH_DAEMON_PID_PATH=$home/.korvalith/daemon.pid
export KORVALITH_DAEMON_DB_PATH=$db
export KORVALITH_DAEMON_LOG_PATH=$home/.korvalith/vessard/daemon.log
export KORVALITH_DAEMON_RECORDINGS_ROOT=$home/.korvalith/vessard/recordings

cleanup() {
  "$vessard" stop >/dev/null 2>&1 || true
  if [[ ${KEEP:-} == 1 ]]; then echo "sandbox kept: $sandbox" >&2; else rm -rf "$sandbox"; fi
}
trap cleanup EXIT

now_us() { local t=${EPOCHREALTIME/./}; echo "$t"; }
median_ms() { sort -n | awk '{ v[NR] = $1 } END { printf "%.0f", v[int((NR + 1) / 2)] / 1000 }'; }

# launch_us: one background launch to its pid, then an orderly stop.
launch_us() {
  local t0 t1 pid
  t0=$(now_us)
  pid=$("$vessard" launch --background)
  t1=$(now_us)
  [[ $pid =~ ^[0-9]+$ ]] || { echo "launch printed '$pid'" >&2; exit 1; }
  "$vessard" stop >/dev/null
  while kill -0 "$pid" 2>/dev/null; do sleep 0.01; done
  echo $((t1 - t0))
}

# The preflight's three runs, with the daemon's arguments and streams.
frame=$sandbox/ff/frame.yuv
head -c 384 /dev/zero | tr '\0' '\200' > "$frame"
run_version() { ffmpeg -hide_banner -version </dev/null >/dev/null 2>&1 || true; }
run_probe() {
  ffmpeg -hide_banner -loglevel error -f rawvideo -pix_fmt yuv420p -video_size 16x16 -i - \
    -fps_mode passthrough -f null - <"$frame" >/dev/null 2>&1 || true
}
run_test_encode() {
  local out=$sandbox/ff/krv_ffmpeg_preflight_$$.mp4
  ffmpeg -y -hide_banner -loglevel error -f rawvideo -pix_fmt yuv420p -video_size 16x16 -i - \
    -map 0:v -fps_mode passthrough -enc_time_base 1:1000000 -c:v libx264 -pix_fmt yuv420p -preset ultrafast \
    -video_track_timescale 1000000 "$out" \
    -map 0:v -fps_mode passthrough -enc_time_base 1:1000000 -c:v libx264rgb -pix_fmt rgb24 -qp 0 -preset ultrafast \
    -f null - <"$frame" >/dev/null 2>&1 || true
  rm -f "$out"
}
timed_us() { local t0 t1; t0=$(now_us); "$@"; t1=$(now_us); echo $((t1 - t0)); }
run_all_three() { run_version & run_probe & run_test_encode & wait; }

# The database: schema by the daemon, rows by sqlite3.
pid=$("$vessard" launch --background)
"$vessard" stop >/dev/null
while kill -0 "$pid" 2>/dev/null; do sleep 0.01; done
empty_db=$sandbox/empty.db
big_db=$sandbox/big.db
sqlite3 "$db" "PRAGMA wal_checkpoint(TRUNCATE);" >/dev/null
cp "$db" "$empty_db"
cp "$db" "$big_db"
sqlite3 "$big_db" <<SQL
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $recordings)
INSERT INTO recordings (robot_id, robot_instance, start_timestamp_ns, stop_timestamp_ns, expected_trace_count,
                        stopped_at, cancelled_at, created_at, last_updated)
SELECT 'robot', 0, i * 1000000000, i * 1000000000 + 500000000, 3,
       datetime(1700000000 + i, 'unixepoch'),
       CASE WHEN i % 10 = 0 THEN datetime(1700000000 + i, 'unixepoch') END,
       datetime(1700000000 + i, 'unixepoch'), datetime(1700000000 + i, 'unixepoch')
FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 3 * $recordings - 1)
INSERT INTO traces (trace_id, recording_index, write_status, registration_status, upload_status, data_type,
                    path, bytes_written, total_bytes, created_at, last_updated)
SELECT printf('%08x-0000-4000-8000-%012x', i / 3 + 1, i), i / 3 + 1,
       CASE WHEN (i / 3 + 1) % 10 = 0 AND i % 3 = 2 THEN 'failed' ELSE 'written' END,
       'pending', 'pending', 'json', 'trace.json', 4096, 4096,
       datetime(1700000000 + i / 3 + 1, 'unixepoch'), datetime(1700000000 + i / 3 + 1, 'unixepoch')
FROM n;
COMMIT;
SQL
fresh_db() { rm -f "$db" "$db-wal" "$db-shm"; cp "$1" "$db"; }

echo "vessard start-up, $(nproc) processors, $(ffmpeg -version | head -1 | cut -d' ' -f1-3), median of $rounds"
: > "$sandbox/launch_empty"; : > "$sandbox/launch_big"
: > "$sandbox/ff_version"; : > "$sandbox/ff_probe"; : > "$sandbox/ff_test"; : > "$sandbox/ff_sum"; : > "$sandbox/ff_all"
for ((r = 0; r < rounds; r++)); do
  fresh_db "$empty_db"; launch_us >> "$sandbox/launch_empty"
  a=$(timed_us run_version); b=$(timed_us run_probe); c=$(timed_us run_test_encode)
  echo "$a" >> "$sandbox/ff_version"; echo "$b" >> "$sandbox/ff_probe"; echo "$c" >> "$sandbox/ff_test"
  echo $((a + b + c)) >> "$sandbox/ff_sum"
  timed_us run_all_three >> "$sandbox/ff_all"
  fresh_db "$big_db"; launch_us >> "$sandbox/launch_big"
done
le=$(median_ms < "$sandbox/launch_empty")
lb=$(median_ms < "$sandbox/launch_big")
printf '%-52s %6s ms\n' "launch --background to its pid (empty database)" "$le"
printf '%-52s %6s ms\n' "  ffmpeg -version alone" "$(median_ms < "$sandbox/ff_version")"
printf '%-52s %6s ms\n' "  ffmpeg frame-timing probe alone" "$(median_ms < "$sandbox/ff_probe")"
printf '%-52s %6s ms\n' "  ffmpeg test encode alone" "$(median_ms < "$sandbox/ff_test")"
printf '%-52s %6s ms\n' "  the three one after the other" "$(median_ms < "$sandbox/ff_sum")"
printf '%-52s %6s ms\n' "  the three at once" "$(median_ms < "$sandbox/ff_all")"
printf '%-52s %6s ms\n' "launch with $recordings recordings in the database" "$lb"
printf '%-52s %6s ms\n' "  empty database (reference)" "$le"
printf '%-52s %6s\n' "  ratio" "$(awk -v a="$lb" -v b="$le" 'BEGIN { printf "%.2f", a / b }')"
