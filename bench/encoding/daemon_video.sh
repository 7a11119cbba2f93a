#!/usr/bin/env bash
# Video through a real daemon beside one plain ffmpeg run over the same frames.
#
# A daemon (offline, sandboxed) records one video trace: vessard-producer
# spools CHUNKS chunks of FRAMES frames (WIDTH x HEIGHT rgb24 NUT, all copies
# of one chunk made once from ffmpeg's test source) as fast as it can and
# announces them (then waits half a second, so that the recording's stop
# comes after the last frame); the daemon holds them back, batches and
# encodes them in the default mode for RGB_IMAGES (h264_medium) and
# finalises lossy.mp4. Measured from the recording's start until the trace
# is written: wall time (the producer's copies into the spool included) and
# the daemon's CPU time including its reaped ffmpeg children
# (/proc/<pid>/stat utime + stime + cutime + cstime). The reference is one
# ffmpeg run over the same chunk files through one concat list with the
# daemon's output settings and one thread per processor, its CPU time from
# the shell's `time`. Rounds alternate the two sides.
#
#   bench/encoding/daemon_video.sh            # 3 rounds, 96 chunks x 10 frames, 640x480
#   ROUNDS=1 CHUNKS=48 bench/encoding/daemon_video.sh
#
# Settings (environment): VESSARD_BUILD (default <repo>/build), ROUNDS (3),
# CHUNKS (96), FRAMES (10), WIDTH (640), HEIGHT (480), FPS (30), KEEP=1 keeps
# the sandbox.
set -euo pipefail

rounds=${ROUNDS:-3} chunks=${CHUNKS:-96} frames=${FRAMES:-10}
width=${WIDTH:-640} height=${HEIGHT:-480} fps=${FPS:-30}
source "$(dirname "$0")/../daemon_sandbox.sh"
mkdir -p "$sandbox/plain"

calc() { awk "BEGIN { printf \"%.${2:-2}f\", $1 }"; }
# utime + stime + cutime + cstime of the daemon, in clock ticks.
cpu_ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 + $14 + $15 }' "/proc/$pid/stat"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

chunk=$sandbox/chunk.nut
ffmpeg -y -hide_banner -nostdin -loglevel error -f lavfi -i "testsrc2=size=${width}x${height}:rate=$fps" \
  -frames:v "$frames" -c:v rawvideo -pix_fmt rgb24 -f nut "$chunk"
total=$((chunks * frames))
list=$sandbox/plain/all.concat.txt
: > "$list"
for ((c = 0; c < chunks; c++)); do
  echo "file '$chunk'" >> "$list"
  (( c + 1 < chunks )) && echo "duration $(calc "$frames / $fps" 6)" >> "$list"
done
sync_arg=-fps_mode
ffmpeg -hide_banner -h full 2>/dev/null | grep -q -- '-fps_mode' || sync_arg=-vsync

pid=$("$vessard" launch --background)
"$producer" -e 'wait-daemon 10000' >/dev/null

: > "$sandbox/rows"
for ((r = 0; r < rounds; r++)); do
  # The daemon: one recording with one video trace, until the trace is written.
  c0=$(cpu_ticks); t0=$(now)
  "$producer" --drain-timeout 600000 -e "start vid $r" -e "video-active vid $r" \
    -e "video vid $r RGB_IMAGES chunks=$chunks frames=$frames width=$width height=$height fps=$fps source=$chunk" \
    -e drain -e "sleep 500" -e "stop vid $r" -e "flush vid $r" >/dev/null
  idx=$(sql "SELECT recording_index FROM recordings WHERE robot_id = 'vid' AND robot_instance = $r")
  until [[ $(sql "SELECT count(*) FROM traces WHERE recording_index = $idx AND write_status IN ('written','failed')") == 1 ]]; do
    sleep 0.05
  done
  t1=$(now); c1=$(cpu_ticks)
  status=$(sql "SELECT write_status FROM traces WHERE recording_index = $idx")
  got=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 \
    "$(find "$root/$idx" -name lossy.mp4)")
  d_wall=$(calc "$t1 - $t0" 3); d_cpu=$(calc "($c1 - $c0) / $clk_tck" 3)
  printf 'daemon %5d %8s %8s %9s %12s %7s %s\n' "$r" "$d_wall" "$(calc "$total / $d_wall" 1)" "$d_cpu" \
    "$(calc "1000 * $d_cpu / $total" 2)" "$got" "$status" >> "$sandbox/rows"
  echo "daemon $d_wall $d_cpu" >> "$sandbox/figures"

  # The reference: one plain ffmpeg run.
  TIMEFORMAT='%3R %3U %3S'
  { time ffmpeg -y -hide_banner -nostdin -loglevel error -fflags +genpts -f concat -safe 0 -i "$list" \
      -map 0:v "$sync_arg" passthrough -enc_time_base 1:1000000 -c:v libx264 -threads "$(nproc)" -pix_fmt yuv420p \
      -preset medium -crf 23 -video_track_timescale 1000000 -frames:v "$total" "$sandbox/plain/lossy.mp4" ; } \
    2> "$sandbox/plain/time"
  read -r p_wall p_user p_sys < "$sandbox/plain/time"
  p_cpu=$(calc "$p_user + $p_sys" 3)
  printf 'plain  %5d %8s %8s %9s %12s %7s %s\n' "$r" "$p_wall" "$(calc "$total / $p_wall" 1)" "$p_cpu" \
    "$(calc "1000 * $p_cpu / $total" 2)" "$total" "-" >> "$sandbox/rows"
  echo "plain $p_wall $p_cpu" >> "$sandbox/figures"
done

dw=$(awk '$1 == "daemon" { print $2 }' "$sandbox/figures" | median)
dc=$(awk '$1 == "daemon" { print $3 }' "$sandbox/figures" | median)
pw=$(awk '$1 == "plain" { print $2 }' "$sandbox/figures" | median)
pc=$(awk '$1 == "plain" { print $3 }' "$sandbox/figures" | median)
cat <<EOF
Machine: $(nproc) cores ($(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)), Linux $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg)
$chunks chunks x $frames frames = $total frames, ${width}x${height} at $fps fps, h264_medium

side   round   wall s      fps   cpu s  cpu ms/frame  frames status
$(cat "$sandbox/rows")

median  daemon: $(calc "$total / $dw" 1) fps, $(calc "1000 * $dc / $total" 2) ms CPU/frame;  plain ffmpeg: $(calc "$total / $pw" 1) fps, $(calc "1000 * $pc / $total" 2) ms CPU/frame
ratio   fps $(calc "$pw / $dw" 2), CPU time per frame $(calc "$dc / $pc" 2)x plain ffmpeg's
EOF
