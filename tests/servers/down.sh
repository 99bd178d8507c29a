#!/usr/bin/env bash
# Stops what up.sh ROOT started. Stopping twice, or a server that never
# started, is no error.
set -uo pipefail
ROOT=${1:?usage: down.sh ROOT}
# The SSH servers (their own pid files and the launcher's pids) and the agent.
for f in "$ROOT"/ssh/*/pid "$ROOT/ssh/pids"; do
  [ -f "$f" ] || continue
  while read -r pid; do kill "$pid" 2>/dev/null || true; done <"$f"
done
# The MariaDB servers: their own pid files, else the launcher's pid.
for inst in mytls myplain; do
  for f in "$ROOT/$inst/pid" "$ROOT/$inst/launcher.pid"; do
    [ -f "$f" ] || continue
    pid=$(cat "$f" 2>/dev/null)
    [ -n "$pid" ] || continue
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
done
[ -f "$ROOT/env" ] || exit 0
# shellcheck disable=SC1091
. "$ROOT/env"
run=()
if [ "$(id -u)" -eq 0 ] && [ "$KP_PG_RUNAS" != root ]; then run=(runuser -u "$KP_PG_RUNAS" --); fi
if [ -f "$KP_PG_DATA/postmaster.pid" ]; then
  "${run[@]}" "$KP_PG_BIN/pg_ctl" -D "$KP_PG_DATA" -m immediate -w stop >/dev/null 2>&1 || true
fi
exit 0
