#!/usr/bin/env bash
# Load benchmark of the local recording road, end to end: a real daemon
# (offline, sandboxed) fed by vessard-producer processes over the messaging
# layer, for a sustained recording of small items (100 B) and one of large
# items (256 KiB). Reports items/s and MB/s accepted (taken by the daemon) and
# on disk (every trace written), items lost, daemon CPU and peak RSS, idle RSS,
# and a plain sequential write of the same bytes to the same disk.
#
#   bench/e2e/run.sh                      # 60 s per phase, build in ./build
#   VESSARD_BUILD=build-rel DURATION=20 bench/e2e/run.sh
#
# Settings (environment):
#   VESSARD_BUILD    build directory holding vessard and tools/vessard-producer (default: <repo>/build)
#   BENCH_DIR        directory on the disk under test (default: /tmp); a sandbox is made below it
#   DURATION         seconds of load per phase (default 60)
#   SMALL_LANES      producer processes in parallel for small items, one source each (default 4)
#   LARGE_LANES      producer processes in parallel for large items (default 2)
#   SMALL_BATCH      items per producer invocation, small phase (default 200000)
#   LARGE_BATCH      items per producer invocation, large phase (default 2000)
#   LARGE_MAX_GIB    stop feeding the large phase after this many GiB (default 16; disk space)
#   PHASES           which phases to run (default "small large"; the reference needs "large")
#   KRV_HOLDBACK_MS  passed to the daemon (default: unset, the daemon's 500 ms)
#   KEEP=1           keep the sandbox
#   RSS_TRACE=FILE   append the daemon's anonymous, shared and file RSS (KiB) every 0.2 s
set -euo pipefail

duration=${DURATION:-60}
small_lanes=${SMALL_LANES:-4}
large_lanes=${LARGE_LANES:-2}
small_batch=${SMALL_BATCH:-200000}
large_batch=${LARGE_BATCH:-2000}
large_max_bytes=$(( ${LARGE_MAX_GIB:-16} * 1024 * 1024 * 1024 ))
source "$(dirname "$0")/../daemon_sandbox.sh"
mkdir -p "$sandbox/io"

calc() { awk "BEGIN { printf \"%.${2:-1}f\", $1 }"; }
# utime + stime of the daemon, in clock ticks.
cpu_ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$pid/stat"; }
status_kib() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$pid/status"; }
reset_peak() { echo 5 > "/proc/$pid/clear_refs" 2>/dev/null || true; }

# Launch.
pid=$("$vessard" launch --background)
sleep 3
idle_rss_start=$(status_kib VmRSS)

# run_phase NAME TYPE SIZE LANES BATCH MAX_BYTES: one recording per lane,
# producer invocations in a loop per lane until DURATION or MAX_BYTES (each
# sized to its items with --max-envelope, as a real producer would); then
# stop, wait for every trace to be written and count the items on disk.
run_phase() {
  local name=$1 type=$2 size=$3 lanes=$4 batch=$5 max_bytes=$6
  local lane
  for ((lane = 0; lane < lanes; lane++)); do
    "$producer" -e 'wait-daemon 10000' -e "start $name $lane" >/dev/null
  done
  sleep 1
  # Start with no dirty pages of earlier work, as the reference write does.
  sync
  reset_peak
  local t0 c0 deadline
  t0=$(now); c0=$(cpu_ticks)
  deadline=$(calc "$t0 + $duration" 3)
  local lane_bytes=$(( max_bytes / lanes ))
  for ((lane = 0; lane < lanes; lane++)); do
    (
      sent=0 bytes=0
      while awk "BEGIN { exit !($(now) < $deadline) }" && (( bytes < lane_bytes )); do
        out=$("$producer" --drain-timeout 600000 --max-envelope $((size + 4096)) \
          -e "data $name $lane $type count=$batch size=$size")
        n=$(sed -n 's/.* data=\([0-9]*\) .*/\1/p' <<<"$out")
        b=$(sed -n 's/.* bytes=\([0-9]*\)$/\1/p' <<<"$out")
        sent=$((sent + n)); bytes=$((bytes + b))
      done
      echo "$sent $bytes" > "$sandbox/io/lane-$name-$lane"
    ) &
  done
  # Peak RSS is also sampled, in case clear_refs is not permitted.
  local peak=0 r
  while [[ -n $(jobs -pr) ]]; do
    r=$(status_kib VmRSS); (( r > peak )) && peak=$r
    [[ -n ${RSS_TRACE:-} ]] && echo "$(now) anon=$(status_kib RssAnon) shmem=$(status_kib RssShmem) file=$(status_kib RssFile)" >> "$RSS_TRACE"
    sleep 0.2
  done
  wait
  local t1 c1
  t1=$(now); c1=$(cpu_ticks)
  local sent=0 wire=0 s w
  for ((lane = 0; lane < lanes; lane++)); do
    read -r s w < "$sandbox/io/lane-$name-$lane"
    sent=$((sent + s)); wire=$((wire + w))
  done
  for ((lane = 0; lane < lanes; lane++)); do
    "$producer" -e 'wait-daemon 10000' -e "stop $name $lane" -e "flush $name $lane" >/dev/null
  done
  local idx
  idx=$(sql "SELECT group_concat(recording_index) FROM recordings WHERE robot_id = '$name'")
  until [[ $(sql "SELECT count(*) FROM traces WHERE recording_index IN ($idx) AND write_status IN ('written','failed')") == "$lanes" ]]; do
    r=$(status_kib VmRSS); (( r > peak )) && peak=$r
    sleep 0.05
  done
  local t2 c2 t3
  t2=$(now); c2=$(cpu_ticks)
  # Until the traces are on stable storage too, to compare with the synced reference.
  sync -f "$root"
  t3=$(now)
  local hwm
  hwm=$(status_kib VmHWM); (( hwm > peak )) && peak=$hwm
  local failed ondisk=0 disk_bytes=0 f
  failed=$(sql "SELECT count(*) FROM traces WHERE recording_index IN ($idx) AND write_status != 'written'")
  while IFS= read -r f; do
    ondisk=$((ondisk + $(tr -cd '{' < "$f" | wc -c)))
    disk_bytes=$((disk_bytes + $(stat -c %s "$f")))
  done < <(find "$root" -name trace.json -path "*/$type/*")
  local accept_s=$(calc "$t1 - $t0" 3) disk_s=$(calc "$t2 - $t0" 3) synced_s=$(calc "$t3 - $t0" 3)
  printf '| %s | %d B | %d | %s s | %s | %s | %s s | %s | %s | %s | %d | %d | %s | %s |\n' \
    "$name" "$size" "$lanes" "$accept_s" \
    "$(calc "$sent / $accept_s" 0)" "$(calc "$sent * $size / $accept_s / 1e6" 1)" \
    "$disk_s" "$(calc "$ondisk / $disk_s" 0)" "$(calc "$disk_bytes / $disk_s / 1e6" 1)" \
    "$(calc "$disk_bytes / $synced_s / 1e6" 1)" \
    "$((sent - ondisk))" "$failed" \
    "$(calc "($c2 - $c0) / $clk_tck / $disk_s" 2)" "$(calc "$peak / 1024" 1)" >> "$sandbox/io/table"
  echo "$disk_bytes" > "$sandbox/io/bytes-$name"
  echo "$disk_s" > "$sandbox/io/secs-$name"
  echo "$synced_s" > "$sandbox/io/synced-secs-$name"
  find "$root" -mindepth 1 -maxdepth 1 -not -name '.rgb_spool' -exec rm -rf {} +
}

: > "$sandbox/io/table"
phases=${PHASES:-small large}
[[ " $phases " == *" small "* ]] && run_phase small SMALL 100 "$small_lanes" "$small_batch" $((1 << 62))
[[ " $phases " == *" large "* ]] && run_phase large LARGE 262144 "$large_lanes" "$large_batch" "$large_max_bytes"
if [[ " $phases " != *" large "* ]]; then
  echo 0 > "$sandbox/io/bytes-large"; echo 1 > "$sandbox/io/secs-large"; echo 1 > "$sandbox/io/synced-secs-large"
fi

# Reference: the same number of bytes written sequentially to the same disk.
ref_bytes=$(cat "$sandbox/io/bytes-large")
ref_mib=$(( (ref_bytes + 1048575) / 1048576 ))
sync
t0=$(now)
dd if=/dev/zero of="$sandbox/reference.bin" bs=1M count="$ref_mib" status=none
t1=$(now)
sync "$sandbox/reference.bin"
t2=$(now)
rm -f "$sandbox/reference.bin"
ref_rate=$(calc "$ref_mib * 1048576 / ($t1 - $t0) / 1e6" 1)
ref_sync_rate=$(calc "$ref_mib * 1048576 / ($t2 - $t0) / 1e6" 1)
large_rate=$(calc "$(cat "$sandbox/io/bytes-large") / $(cat "$sandbox/io/secs-large") / 1e6" 1)
large_synced_rate=$(calc "$(cat "$sandbox/io/bytes-large") / $(cat "$sandbox/io/synced-secs-large") / 1e6" 1)

sleep 5
idle_rss_after=$(status_kib VmRSS)

cat <<EOF
Machine: $(nproc) cores ($(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)), $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo) RAM, Linux $(uname -r), $(df -T "$sandbox" | awk 'NR == 2 { print $2 " on " $1 }')
Holdback: ${KRV_HOLDBACK_MS:-500 (default)} ms; $duration s of load per phase.

| phase | item | producers | accept time | items/s accepted | MB/s accepted | time to disk | items/s on disk | MB/s on disk | MB/s synced | items lost | traces not written | daemon CPU (cores) | daemon peak RSS (MiB) |
|---|---|---|---|---|---|---|---|---|---|---|---|---|---|
$(cat "$sandbox/io/table")

Reference, $ref_mib MiB with dd bs=1M to the same directory: $ref_rate MB/s written (page cache), $ref_sync_rate MB/s including the final sync.
Large items on disk: $large_rate MB/s = $(calc "100 * $large_rate / $ref_rate" 0)% of the plain write; synced on both sides: $large_synced_rate MB/s = $(calc "100 * $large_synced_rate / $ref_sync_rate" 0)% of the synced write.
Daemon idle RSS: $(calc "$idle_rss_start / 1024" 1) MiB after start, $(calc "$idle_rss_after / 1024" 1) MiB after the load.
EOF
