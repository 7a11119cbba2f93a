#!/usr/bin/env bash
# Requests and WARN lines of an online daemon that cannot get its cloud work
# done, over DURATION seconds from its launch. A recording of two small traces
# is made offline; the daemon is then launched online against the loopback
# test backend (tools/vessard-test-backend, 127.0.0.1 only) in one of three
# cases:
#   no_org           config.json names no organisation (a fresh install)
#   batch_register   the backend answers every batch registration with 400
#   traces_metadata  the backend answers every progress report with 400
# Printed: the requests the backend received (in all, and to the refused
# endpoint) and the WARN lines the daemon logged.
#
#   bench/e2e/refused_requests.sh                          # every case, 60 s each
#   CASES=no_org DURATION=30 bench/e2e/refused_requests.sh
#   VESSARD_BINARY=/tmp/older/vessard bench/e2e/refused_requests.sh
#
# Settings (environment):
#   VESSARD_BUILD   build directory holding vessard, tools/vessard-producer and
#                   tools/vessard-test-backend (default: <repo>/build)
#   VESSARD_BINARY  the daemon to measure (default: $VESSARD_BUILD/vessard)
#   CASES           the cases to run (default: all three)
#   DURATION        seconds measured from the online launch (default 60)
set -euo pipefail

cases=${CASES:-no_org batch_register traces_metadata}
duration=${DURATION:-60}
here=$(cd "$(dirname "$0")" && pwd)

run_case() {
  local case=$1
  (
    source "$here/../daemon_sandbox.sh"
    vessard=${VESSARD_BINARY:-$vessard}
    source "$here/test_backend.sh"

    pid=$("$vessard" launch --background)
    "$producer" -e 'wait-daemon 10000' -e 'start refused 1 dataset=ds-1' \
      -e 'data refused 1 JOINT_POSITIONS count=20 size=100' -e 'data refused 1 JOINT_TORQUES name=left count=20' \
      -e drain -e 'stop refused 1' -e 'flush refused 1' >/dev/null
    for ((i = 0; i < 300; i++)); do
      [[ $(sql "SELECT COUNT(*) FROM traces WHERE write_status = 'written'") -ge 2 ]] && break
      sleep 0.1
    done
    [[ $(sql "SELECT COUNT(*) FROM traces WHERE write_status = 'written'") -ge 2 ]] || { echo "traces never written" >&2; exit 1; }
    "$vessard" stop >/dev/null
    pid=

    local refuse=() endpoint=
    case $case in
      no_org) ;;
      batch_register) refuse=(--refuse batch-register=400); endpoint=batch_register ;;
      traces_metadata) refuse=(--refuse traces-metadata=400); endpoint=traces_metadata ;;
      *) echo "unknown case $case" >&2; exit 2 ;;
    esac
    start_test_backend "${refuse[@]}"
    if [[ $case == no_org ]]; then go_online; else go_online org-bench; fi
    log=$KORVALITH_DAEMON_LOG_PATH
    : > "$log"
    pid=$("$vessard" launch --background)
    sleep "$duration"
    stats=$(cat "$sandbox/io/backend-stats")
    field() { sed -n "s/.*\\b$1=\\([0-9]*\\).*/\\1/p" <<< "$stats"; }
    warns=$(cat "$log"* 2>/dev/null | grep -c ' WARN ' || true)
    refused=-
    [[ -n $endpoint ]] && refused=$(field "$endpoint")
    printf '%-16s %3s s: requests %5s, to the refused endpoint %5s, WARN lines %5s\n' \
      "$case" "$duration" "$(field requests)" "$refused" "$warns"
    if [[ ${SHOW_WARNS:-} == 1 ]]; then cat "$log"* | grep ' WARN ' | sed 's/^[^ ]* *//' | cut -c1-140 | sort | uniq -c | sort -rn | head; fi
  )
}

for c in $cases; do run_case "$c"; done
