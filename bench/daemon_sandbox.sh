# Sourced by the daemon benchmarks: finds the binaries in VESSARD_BUILD
# (default <repo>/build) and checks them, makes a sandbox
# below BENCH_DIR (default /tmp) with the daemon's home, database and
# recordings root, exports the daemon's environment (offline, quiet) and
# stops the daemon and removes the sandbox on exit (KEEP=1 keeps it).
#
# Sets: repo, build, vessard, producer, sandbox, home, root, db, clk_tck, pid
# (the daemon's, once the caller launched it). Defines: now, sql.

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VESSARD_BUILD:-$repo/build}
vessard=$build/vessard
producer=$build/tools/vessard-producer/vessard-producer
for f in "$vessard" "$producer"; do
  [[ -x $f ]] || { echo "missing $f (build the vessard and vessard-producer targets)" >&2; exit 1; }
done
command -v sqlite3 >/dev/null || { echo "needs the sqlite3 command" >&2; exit 1; }

sandbox=$(mktemp -d "${BENCH_DIR:-/tmp}/vessard-bench-XXXXXX")
home=$sandbox/home
root=$home/.korvalith/vessard/recordings
db=$home/.korvalith/vessard/state.db
mkdir -p "$home" "$sandbox/tmp"
export HOME=$home TMPDIR=$sandbox/tmp TIDEPOOL_ROOT=$sandbox/tidepool KRV_OFFLINE=1 NO_COLOR=1 VESSARD_LOG=${VESSARD_LOG:-warn}
export KORVALITH_DAEMON_PID_PATH=$home/.korvalith/daemon.pid
export KORVALITH_DAEMON_DB_PATH=$db
export KORVALITH_DAEMON_LOG_PATH=$home/.korvalith/vessard/daemon.log
export KORVALITH_DAEMON_RECORDINGS_ROOT=$root
clk_tck=$(getconf CLK_TCK)
pid=

cleanup() {
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null && "$vessard" stop >/dev/null 2>&1 || true
  if declare -F sandbox_cleanup_hook >/dev/null; then sandbox_cleanup_hook; fi
  if [[ ${KEEP:-} == 1 ]]; then echo "sandbox kept: $sandbox" >&2; else rm -rf "$sandbox"; fi
}
trap cleanup EXIT

now() { date +%s.%N; }
sql() { sqlite3 -readonly "$db" "$1"; }
