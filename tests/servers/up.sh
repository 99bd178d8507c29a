#!/usr/bin/env bash
# Starts the database servers the integration tests talk to, each on
# 127.0.0.1 (and a Unix socket) inside the fresh folder ROOT, and writes
# ROOT/env with what the tests need (ports, socket folders, users, passwords,
# certificate paths and fingerprints). down.sh ROOT stops them again.
#
# Servers never run as root: as root the daemons run under the system account
# kpdbtest (made on first use); otherwise under the current user.
#
# Exit status: 0 started; 2 a server binary is missing (the tests skip, or
# fail when CI is set); anything else a failed start.
#
# KP_DBTEST_OWNER=<pid>: a watcher stops the servers and removes ROOT once
# that process is gone, so a test program that crashes leaves nothing running.
set -euo pipefail
ROOT=${1:?usage: up.sh ROOT}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$ROOT"
ROOT=$(cd "$ROOT" && pwd)

B=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1 || true)
if [ -z "$B" ] || [ ! -x "$B/initdb" ] || ! command -v openssl >/dev/null; then
  echo "up.sh: PostgreSQL server binaries or openssl missing (scripts/setup installs them)" >&2
  exit 2
fi

run=()
owner=$(id -un)
if [ "$(id -u)" -eq 0 ]; then
  if ! id kpdbtest >/dev/null 2>&1; then
    useradd --system --no-create-home --home-dir /nonexistent --shell /bin/sh kpdbtest
  fi
  run=(runuser -u kpdbtest --)
  owner=kpdbtest
fi
# The daemons' account must reach files under ROOT.
chmod 0755 "$ROOT"

# ---- certificates: a CA, the server's certificate for "localhost" only
# (so 127.0.0.1 fails verify-full), and an unrelated self-signed one.
T=$ROOT/tls
mkdir -p "$T"
(
  cd "$T"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Keplo test CA" \
    -keyout ca.key -out ca.crt >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout pg.key -out pg.csr >/dev/null 2>&1
  printf 'subjectAltName=DNS:localhost\n' >pg.ext
  openssl x509 -req -in pg.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
    -extfile pg.ext -out pg.crt >/dev/null 2>&1
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=localhost" \
    -keyout other.key -out other.crt >/dev/null 2>&1
)
chown "$owner" "$T/pg.key"
chmod 0600 "$T/pg.key"
fp() { openssl x509 -in "$1" -outform DER | sha256sum | cut -d' ' -f1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

# ---- PostgreSQL
D=$ROOT/pg
mkdir -p "$D"
superpw=$(openssl rand -hex 16)
ownerpw=$(openssl rand -hex 16)
readerpw=$(openssl rand -hex 16)
printf '%s\n' "$superpw" >"$ROOT/pg.pw"
chown "$owner" "$D" "$ROOT/pg.pw"
chmod 0700 "$D"
"${run[@]}" "$B/initdb" -D "$D/data" -U postgres --pwfile="$ROOT/pg.pw" \
  --auth-local=trust --auth-host=scram-sha-256 -E UTF8 --no-locale >"$ROOT/pg-initdb.log" 2>&1
cp "$here/pg_hba.conf" "$D/data/pg_hba.conf"
chown "$owner" "$D/data/pg_hba.conf"
started=
for attempt in 1 2 3; do
  port=$(free_port)
  if "${run[@]}" "$B/pg_ctl" -D "$D/data" -l "$D/log" -w -t 30 -o "-c listen_addresses=127.0.0.1 \
      -c port=$port -c unix_socket_directories=$D -c ssl=on -c ssl_cert_file=$T/pg.crt \
      -c ssl_key_file=$T/pg.key -c ssl_ca_file=$T/ca.crt -c fsync=off -c full_page_writes=off \
      -c max_connections=80 -c shared_buffers=16MB" start >/dev/null; then
    started=1
    break
  fi
done
if [ -z "$started" ]; then
  echo "up.sh: PostgreSQL did not start; its log:" >&2
  cat "$D/log" >&2 || true
  exit 1
fi
psql=$B/psql
[ -x "$psql" ] || psql=psql
PGPASSWORD= "$psql" -X -q -v ON_ERROR_STOP=1 "host=$D port=$port user=postgres dbname=postgres" \
  -v ownerpw="$ownerpw" -v readerpw="$readerpw" -f "$here/seed_pg.sql" >"$ROOT/pg-seed.log" 2>&1

cat >"$ROOT/env" <<ENV
KP_PG_BIN=$B
KP_PG_DATA=$D/data
KP_PG_RUNAS=$owner
KP_PG_PORT=$port
KP_PG_SOCKDIR=$D
KP_PG_SUPER=postgres
KP_PG_SUPERPW=$superpw
KP_PG_OWNER=kp_owner
KP_PG_OWNERPW=$ownerpw
KP_PG_READER=kp_reader
KP_PG_READERPW=$readerpw
KP_PG_DB=kp_test
KP_TLS_CA=$T/ca.crt
KP_TLS_PG_SHA256=$(fp "$T/pg.crt")
KP_TLS_OTHER_CRT=$T/other.crt
KP_TLS_OTHER_KEY=$T/other.key
KP_TLS_OTHER_SHA256=$(fp "$T/other.crt")
ENV
if [ -n "${KP_DBTEST_OWNER:-}" ]; then
  setsid bash -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done; bash "$2/down.sh" "$3"; rm -rf "$3"' \
    watcher "$KP_DBTEST_OWNER" "$here" "$ROOT" </dev/null >/dev/null 2>&1 &
fi
echo "up.sh: PostgreSQL on 127.0.0.1:$port and $D"
