#!/usr/bin/env bash
# Load benchmark of the local recording road, end to end: a real daemon
# (offline, sandboxed) fed by vessard-producer processes over the messaging
# layer, for a sustained recording of small items (100 B) and one of large
# items (256 KiB). Reports items/s and MB/s accepted (taken by the daemon) and
# on disk (every trace written), items lost, daemon CPU and peak RSS, idle RSS,
# and a plain sequential write of the same bytes to the same disk.
#
# With ONLINE=1 the same phases run a second time with the daemon online
# against the loopback test backend (tools/vessard-test-backend, 127.0.0.1
# only): finished recordings upload while the next ones record. That run
# reports the recording rates beside the offline run's, the upload rate
# (bytes of objects the backend confirmed complete / time from the phase's
# start until the last upload was confirmed), the same files PUT by `curl`
# to the same backend in the same 16 MiB chunks over one connection, and the
# daemon's CPU and peak RSS until the uploads are done.
#
#   bench/e2e/run.sh                      # 60 s per phase, build in ./build
#   VESSARD_BUILD=build-rel DURATION=20 bench/e2e/run.sh
#   ONLINE=1 DURATION=20 bench/e2e/run.sh
#
# Settings (environment):
#   VESSARD_BUILD    build directory holding vessard, tools/vessard-producer and (ONLINE=1)
#                    tools/vessard-test-backend (default: <repo>/build)
#   BENCH_DIR        directory on the disk under test (default: /tmp); a sandbox is made below it
#   DURATION         seconds of load per phase (default 60)
#   SMALL_LANES      producer processes in parallel for small items, one source each (default 4)
#   LARGE_LANES      producer processes in parallel for large items (default 2)
#   SMALL_BATCH      items per producer invocation, small phase (default 200000)
#   LARGE_BATCH      items per producer invocation, large phase (default 2000)
#   LARGE_MAX_GIB    stop feeding the large phase after this many GiB (default 16; disk space)
#   PHASES           which phases to run (default "small large"; the reference needs "large")
#   KRV_HOLDBACK_MS  passed to the daemon (default: unset, the daemon's 500 ms)
#   ONLINE=1         also run the phases online, uploading, and compare (the reaper is off
#                    there, so that the recordings can be counted and sent again by curl)
#   ROTATE           1: every producer invocation is a recording of its own (start, data,
#                    stop), so recordings finish, and upload, while the lane records on;
#                    0: one recording per lane for the whole phase (default 1 with ONLINE=1,
#                    else 0; both runs use the same)
#   UPLOAD_TIMEOUT   seconds to wait for the online phase's uploads after recording (default 600)
#   KEEP=1           keep the sandbox
#   RSS_TRACE=FILE   append the daemon's anonymous, shared and file RSS (KiB) every 0.2 s
set -euo pipefail

duration=${DURATION:-60}
small_lanes=${SMALL_LANES:-4}
large_lanes=${LARGE_LANES:-2}
small_batch=${SMALL_BATCH:-200000}
large_batch=${LARGE_BATCH:-2000}
large_max_bytes=$(( ${LARGE_MAX_GIB:-16} * 1024 * 1024 * 1024 ))
online=${ONLINE:-0}
rotate=${ROTATE:-$online}
upload_timeout=${UPLOAD_TIMEOUT:-600}
source "$(dirname "$0")/../daemon_sandbox.sh"
mkdir -p "$sandbox/io"
backend_tool=$build/tools/vessard-test-backend/vessard-test-backend
if [[ $online == 1 ]]; then
  [[ -x $backend_tool ]] || { echo "missing $backend_tool (build the vessard-test-backend target)" >&2; exit 1; }
  command -v curl >/dev/null || { echo "ONLINE=1 needs the curl command" >&2; exit 1; }
fi
backend_pid=
# Run by the sandbox's exit trap before the sandbox goes.
sandbox_cleanup_hook() {
  if [[ -n $backend_pid ]]; then kill -TERM "$backend_pid" 2>/dev/null && wait "$backend_pid" 2>/dev/null || true; fi
}

calc() { awk "BEGIN { printf \"%.${2:-1}f\", $1 }"; }
# utime + stime of the daemon, in clock ticks.
cpu_ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$pid/stat"; }
status_kib() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$pid/status"; }
reset_peak() { echo 5 > "/proc/$pid/clear_refs" 2>/dev/null || true; }

# Launch.
pid=$("$vessard" launch --background)
sleep 3
idle_rss_start=$(status_kib VmRSS)
mode=offline

# backend_stat KEY: one count from the test backend's stats line.
backend_stat() { tr ' ' '\n' < "$sandbox/io/backend-stats" | awk -F= -v k="$1" '$1 == k { print $2 }'; }

# curl_reference TYPE: the phase's trace files PUT by one curl process to fresh
# upload sessions of the test backend, in the daemon's 16 MiB chunks with the
# same headers over one connection; prints "<bytes confirmed> <seconds>".
curl_reference() {
  local type=$1 dir=$sandbox/curl token rid files=() f i n at size end chunk range uri
  mkdir -p "$dir"
  token=$(curl -sS --http1.1 -H 'Content-Type: application/json' -d "{\"api_key\": \"$api_key\"}" \
    "$api_url/auth/verify-api-key" | sed -n 's/.*"access_token" *: *"\([^"]*\)".*/\1/p')
  rid=$(curl -sS --http1.1 -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    -d '{"robot_id": "curl-reference"}' "$api_url/org/$org/recording/start" | sed -n 's/.*"id" *: *"\([^"]*\)".*/\1/p')
  [[ -n $token && -n $rid ]] || { echo "curl reference: no token or recording id from the test backend" >&2; return 1; }
  mapfile -t files < <(find "$root" -name trace.json -path "*/$type/*")
  : > "$dir/curl.conf"
  n=0
  for ((i = 0; i < ${#files[@]}; i++)); do
    f=${files[$i]}
    size=$(stat -c %s "$f")
    uri=$(curl -sS --http1.1 -H "Authorization: Bearer $token" \
      "$api_url/org/$org/recording/$rid/resumable_upload_url?filepath=$type%2Fref-$i%2Ftrace.json&content_type=application%2Fjson" |
      sed -n 's/.*"url" *: *"\([^"]*\)".*/\1/p')
    [[ $uri == http://127.0.0.1:* ]] || { echo "curl reference: no session URL" >&2; return 1; }
    split -b $((16 << 20)) -d -a 5 "$f" "$dir/f$i-"
    at=0
    for chunk in "$dir/f$i-"*; do
      end=$((at + $(stat -c %s "$chunk") - 1))
      if ((end + 1 == size)); then range="bytes $at-$end/$size"; else range="bytes $at-$end/*"; fi
      ((n > 0)) && echo next >> "$dir/curl.conf"
      printf 'url = "%s"\nupload-file = "%s"\noutput = "/dev/null"\nsilent\nshow-error\nheader = "Authorization: Bearer %s"\nheader = "Content-Range: %s"\nheader = "Expect:"\n' \
        "$uri" "$chunk" "$token" "$range" >> "$dir/curl.conf"
      at=$((end + 1)); n=$((n + 1))
    done
  done
  sleep 0.3
  local b0 t0 t1 b1
  b0=$(backend_stat upload_bytes_complete)
  t0=$(now)
  curl --http1.1 -K "$dir/curl.conf"
  t1=$(now)
  sleep 0.3
  b1=$(backend_stat upload_bytes_complete)
  rm -rf "$dir"
  echo "$((b1 - b0)) $(calc "$t1 - $t0" 3)"
}

# run_phase NAME TYPE SIZE LANES BATCH MAX_BYTES: producer invocations in a
# loop per lane until DURATION or MAX_BYTES (each sized to its items with
# --max-envelope, as a real producer would), one recording per lane or (ROTATE)
# one per invocation; then stop, wait for every trace to be written and count
# the items on disk. Online, then wait for every trace to be uploaded and send
# the same files with curl.
run_phase() {
  local name=$1 type=$2 size=$3 lanes=$4 batch=$5 max_bytes=$6
  local lane
  if [[ $rotate != 1 ]]; then
    for ((lane = 0; lane < lanes; lane++)); do
      "$producer" -e 'wait-daemon 10000' -e "start $name $lane" >/dev/null
    done
    sleep 1
  fi
  # Start with no dirty pages of earlier work, as the reference write does.
  sync
  reset_peak
  local t0 c0 deadline up0=0
  [[ $mode == online ]] && up0=$(backend_stat upload_bytes_complete)
  t0=$(now); c0=$(cpu_ticks)
  deadline=$(calc "$t0 + $duration" 3)
  local lane_bytes=$(( max_bytes / lanes ))
  for ((lane = 0; lane < lanes; lane++)); do
    (
      sent=0 bytes=0 k=0
      while awk "BEGIN { exit !($(now) < $deadline) }" && (( bytes < lane_bytes )); do
        if [[ $rotate == 1 ]]; then
          inst=$((lane * 1000000 + k))
          script=(-e 'wait-daemon 10000' -e "start $name $inst dataset=bench-$name" -e "data $name $inst $type count=$batch size=$size"
                  -e "stop $name $inst" -e "flush $name $inst")
        else
          script=(-e "data $name $lane $type count=$batch size=$size")
        fi
        out=$("$producer" --drain-timeout 600000 --max-envelope $((size + 4096)) "${script[@]}")
        n=$(sed -n 's/.* data=\([0-9]*\) .*/\1/p' <<<"$out")
        b=$(sed -n 's/.* bytes=\([0-9]*\)$/\1/p' <<<"$out")
        sent=$((sent + n)); bytes=$((bytes + b)); k=$((k + 1))
      done
      echo "$sent $bytes $k" > "$sandbox/io/lane-$name-$lane"
    ) &
  done
  # Peak RSS is also sampled, in case clear_refs is not permitted.
  local peak=0 r
  while [[ -n $(jobs -pr | grep -vx "${backend_pid:-none}") ]]; do
    r=$(status_kib VmRSS); (( r > peak )) && peak=$r
    [[ -n ${RSS_TRACE:-} ]] && echo "$(now) anon=$(status_kib RssAnon) shmem=$(status_kib RssShmem) file=$(status_kib RssFile)" >> "$RSS_TRACE"
    sleep 0.2
  done
  for lane_job in $(jobs -pr | grep -vx "${backend_pid:-none}"); do wait "$lane_job"; done
  local t1 c1 up1=0
  t1=$(now); c1=$(cpu_ticks)
  [[ $mode == online ]] && up1=$(backend_stat upload_bytes_complete)
  local sent=0 wire=0 recs=0 s w k
  for ((lane = 0; lane < lanes; lane++)); do
    read -r s w k < "$sandbox/io/lane-$name-$lane"
    sent=$((sent + s)); wire=$((wire + w)); recs=$((recs + k))
  done
  if [[ $rotate != 1 ]]; then
    for ((lane = 0; lane < lanes; lane++)); do
      "$producer" -e 'wait-daemon 10000' -e "stop $name $lane" -e "flush $name $lane" >/dev/null
    done
    recs=$lanes
  fi
  until [[ $(sql "SELECT count(*) FROM recordings WHERE robot_id = '$name'") == "$recs" ]]; do
    r=$(status_kib VmRSS); (( r > peak )) && peak=$r
    sleep 0.05
  done
  local idx
  idx=$(sql "SELECT group_concat(recording_index) FROM recordings WHERE robot_id = '$name'")
  until [[ $(sql "SELECT count(*) FROM traces WHERE recording_index IN ($idx) AND write_status IN ('written','failed')") == "$recs" ]]; do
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
  local accepted_rate=$(calc "$sent / $accept_s" 0) disk_rate=$(calc "$disk_bytes / $disk_s / 1e6" 1)
  printf '| %s | %d B | %d | %s s | %s | %s | %s s | %s | %s | %s | %d | %d | %s | %s |\n' \
    "$name $mode" "$size" "$lanes" "$accept_s" \
    "$accepted_rate" "$(calc "$sent * $size / $accept_s / 1e6" 1)" \
    "$disk_s" "$(calc "$ondisk / $disk_s" 0)" "$disk_rate" \
    "$(calc "$disk_bytes / $synced_s / 1e6" 1)" \
    "$((sent - ondisk))" "$failed" \
    "$(calc "($c2 - $c0) / $clk_tck / $disk_s" 2)" "$(calc "$peak / 1024" 1)" >> "$sandbox/io/table"
  if [[ $mode == offline ]]; then
    echo "$disk_bytes" > "$sandbox/io/bytes-$name"
    echo "$disk_s" > "$sandbox/io/secs-$name"
    echo "$synced_s" > "$sandbox/io/synced-secs-$name"
    echo "$accepted_rate $disk_rate" > "$sandbox/io/offline-$name"
  else
    # Every trace of the phase uploaded (confirmed complete by the backend).
    local upload_deadline uploaded=0 t4 c4
    upload_deadline=$(calc "$(now) + $upload_timeout" 3)
    while awk "BEGIN { exit !($(now) < $upload_deadline) }"; do
      uploaded=$(sql "SELECT count(*) FROM traces WHERE recording_index IN ($idx) AND upload_status = 'uploaded'")
      [[ $uploaded == "$recs" ]] && break
      r=$(status_kib VmRSS); (( r > peak )) && peak=$r
      sleep 0.05
    done
    t4=$(now); c4=$(cpu_ticks)
    hwm=$(status_kib VmHWM); (( hwm > peak )) && peak=$hwm
    sleep 0.3  # the backend's stats line is refreshed every 0.1 s
    local up2 ref ref_bytes ref_s
    up2=$(backend_stat upload_bytes_complete)
    ref=$(curl_reference "$type") || ref="0 1"
    read -r ref_bytes ref_s <<<"$ref"
    local up_s=$(calc "$t4 - $t0" 3) off_accept off_disk
    read -r off_accept off_disk < "$sandbox/io/offline-$name" || { off_accept=0; off_disk=0; }
    printf '| %s | %d of %d | %s | %s | %s s | %s | %s s | %s | %s | %s |\n' \
      "$name" "$uploaded" "$recs" "$(calc "($up2 - $up0) / 1e6" 1)" "$(calc "($up1 - $up0) / 1e6" 1)" \
      "$up_s" "$(calc "($up2 - $up0) / $up_s / 1e6" 1)" "$(calc "$t4 - $t2" 1)" \
      "$(calc "$ref_bytes / $ref_s / 1e6" 1)" \
      "$(calc "($c4 - $c0) / $clk_tck / $up_s" 2)" "$(calc "$peak / 1024" 1)" >> "$sandbox/io/upload-table"
    if [[ $off_accept != 0 ]]; then
      echo "$name: items/s accepted online = $(calc "100 * $accepted_rate / $off_accept" 0)% of offline, MB/s on disk online = $(calc "100 * $disk_rate / $off_disk" 0)% of offline (goal: at least 90%); curl sent $(calc "$ref_bytes / 1e6" 1) MB, the daemon's uploads $(calc "($up2 - $up0) / 1e6" 1) MB." >> "$sandbox/io/compare"
    fi
  fi
  find "$root" -mindepth 1 -maxdepth 1 -not -name '.rgb_spool' -exec rm -rf {} +
}

: > "$sandbox/io/table"
: > "$sandbox/io/upload-table"
: > "$sandbox/io/compare"
phases=${PHASES:-small large}
run_phases() {
  [[ " $phases " == *" small "* ]] && run_phase small SMALL 100 "$small_lanes" "$small_batch" $((1 << 62))
  [[ " $phases " == *" large "* ]] && run_phase large LARGE 262144 "$large_lanes" "$large_batch" "$large_max_bytes"
  return 0
}
run_phases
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

# Online: a fresh state, the daemon pointed at the loopback test backend with
# an API key and an organisation in config.json, the same phases again.
if [[ $online == 1 ]]; then
  api_key=bench-$RANDOM$RANDOM
  org=org-bench
  "$backend_tool" --api-key "$api_key" --info-file "$sandbox/io/backend-url" \
    --stats-file "$sandbox/io/backend-stats" > "$sandbox/io/backend.out" &
  backend_pid=$!
  for ((i = 0; i < 100; i++)); do [[ -s $sandbox/io/backend-stats ]] && break; sleep 0.05; done
  api_url=$(cat "$sandbox/io/backend-url")
  [[ $api_url == http://127.0.0.1:* ]] || { echo "test backend not on loopback: $api_url" >&2; exit 1; }
  "$vessard" reset --yes >/dev/null
  unset KRV_OFFLINE
  export KORVALITH_API_URL=$api_url KRV_RECORDING_REAPER=false
  printf '{"api_key": "%s", "current_org_id": "%s"}\n' "$api_key" "$org" > "$home/.korvalith/config.json"
  pid=$("$vessard" launch --background)
  sleep 3
  mode=online
  run_phases
fi

sleep 5
idle_rss_after=$(status_kib VmRSS)

cat <<EOF
Machine: $(nproc) cores ($(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)), $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo) RAM, Linux $(uname -r), $(df -T "$sandbox" | awk 'NR == 2 { print $2 " on " $1 }')
Holdback: ${KRV_HOLDBACK_MS:-500 (default)} ms; $duration s of load per phase; $([[ $rotate == 1 ]] && echo "one recording per producer invocation" || echo "one recording per producer").

| phase | item | producers | accept time | items/s accepted | MB/s accepted | time to disk | items/s on disk | MB/s on disk | MB/s synced | items lost | traces not written | daemon CPU (cores) | daemon peak RSS (MiB) |
|---|---|---|---|---|---|---|---|---|---|---|---|---|---|
$(cat "$sandbox/io/table")

Reference, $ref_mib MiB with dd bs=1M to the same directory: $ref_rate MB/s written (page cache), $ref_sync_rate MB/s including the final sync.
Large items on disk: $large_rate MB/s = $(calc "100 * $large_rate / $ref_rate" 0)% of the plain write; synced on both sides: $large_synced_rate MB/s = $(calc "100 * $large_synced_rate / $ref_sync_rate" 0)% of the synced write.
Daemon idle RSS: $(calc "$idle_rss_start / 1024" 1) MiB after start, $(calc "$idle_rss_after / 1024" 1) MiB after the load.
EOF
if [[ $online == 1 ]]; then
  cat <<EOF

Online, uploading to the loopback test backend (time from the phase's start; curl: the same trace files in 16 MiB chunks, one connection):

| phase | traces uploaded | MB uploaded | MB uploaded by the end of recording | time to last upload | upload MB/s | last upload after last trace written | curl MB/s, same bytes | daemon CPU incl. uploads (cores) | daemon peak RSS incl. uploads (MiB) |
|---|---|---|---|---|---|---|---|---|---|
$(cat "$sandbox/io/upload-table")

$(cat "$sandbox/io/compare")
EOF
fi
