# Sourced after daemon_sandbox.sh by the online daemon benchmarks: runs the
# loopback test backend (tools/vessard-test-backend, 127.0.0.1 only) for the
# sandbox and stops it on exit.
#
#   start_test_backend [--refuse ENDPOINT=STATUS ...]   # sets api_key, api_url, backend_pid
#   go_online [ORG_ID]                                   # config.json and the daemon's environment
#
# The backend's counts are kept in $sandbox/io/backend-stats.

backend_tool=$build/tools/vessard-test-backend/vessard-test-backend
[[ -x $backend_tool ]] || { echo "missing $backend_tool (build the vessard-test-backend target)" >&2; exit 1; }
mkdir -p "$sandbox/io"
backend_pid=
sandbox_cleanup_hook() { [[ -n $backend_pid ]] && kill -TERM "$backend_pid" 2>/dev/null || true; }

start_test_backend() {
  api_key=bench-$RANDOM$RANDOM
  "$backend_tool" --api-key "$api_key" --info-file "$sandbox/io/backend-url" \
    --stats-file "$sandbox/io/backend-stats" "$@" > "$sandbox/io/backend.out" &
  backend_pid=$!
  for ((i = 0; i < 100; i++)); do [[ -s $sandbox/io/backend-url ]] && break; sleep 0.05; done
  api_url=$(cat "$sandbox/io/backend-url")
  [[ $api_url == http://127.0.0.1:* ]] || { echo "test backend not on loopback: $api_url" >&2; exit 1; }
}

# The daemon's next launch goes online against the backend; without an org
# id, config.json names none.
go_online() {
  unset KRV_OFFLINE KORVALITH_ORG_ID
  export KORVALITH_API_URL=$api_url KRV_RECORDING_REAPER=false
  if [[ -n ${1:-} ]]; then
    printf '{"api_key": "%s", "current_org_id": "%s"}\n' "$api_key" "$1" > "$home/.korvalith/config.json"
  else
    printf '{"api_key": "%s"}\n' "$api_key" > "$home/.korvalith/config.json"
  fi
}
