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
# MariaDB's certificate (localhost only, like PostgreSQL's) and a client
# certificate for the user that must present one.
if [ -x /usr/sbin/mariadbd ]; then
  (
    cd "$T"
    openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout my.key -out my.csr >/dev/null 2>&1
    openssl x509 -req -in my.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
      -extfile pg.ext -out my.crt >/dev/null 2>&1
    openssl req -newkey rsa:2048 -nodes -subj "/CN=kp_certuser" -keyout client.key -out client.csr >/dev/null 2>&1
    openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -out client.crt >/dev/null 2>&1
  )
  chown "$owner" "$T/my.key"
  chmod 0600 "$T/my.key"
fi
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
pg_port=$port
psql=$B/psql
[ -x "$psql" ] || psql=psql
PGPASSWORD= "$psql" -X -q -v ON_ERROR_STOP=1 "host=$D port=$port user=postgres dbname=postgres" \
  -v ownerpw="$ownerpw" -v readerpw="$readerpw" -f "$here/seed_pg.sql" >"$ROOT/pg-seed.log" 2>&1

# ---- MariaDB: two servers, "mytls" with the certificate above and "myplain"
# without TLS. Skipped (no KP_MY_* lines) when mariadbd is not installed.
my_env=
MYD=/usr/sbin/mariadbd
if [ -x "$MYD" ] && command -v mariadb-install-db >/dev/null && command -v mariadb >/dev/null; then
  mypw=$(openssl rand -hex 16)
  # One system database, copied for the second server before either starts.
  for inst in mytls myplain; do
    mkdir -p "$ROOT/$inst"
    chown "$owner" "$ROOT/$inst"
    chmod 0700 "$ROOT/$inst"
  done
  if ! "${run[@]}" mariadb-install-db --no-defaults --datadir="$ROOT/mytls/data" --auth-root-authentication-method=normal \
      --skip-test-db --skip-name-resolve >"$ROOT/mytls/install.log" 2>&1; then
    echo "up.sh: mariadb-install-db failed; its log:" >&2
    cat "$ROOT/mytls/install.log" >&2 || true
    exit 1
  fi
  cp -a "$ROOT/mytls/data" "$ROOT/myplain/data"
  for inst in mytls myplain; do
    M=$ROOT/$inst
    tls=(--skip-ssl)
    if [ "$inst" = mytls ]; then
      tls=(--ssl-cert="$T/my.crt" --ssl-key="$T/my.key" --ssl-ca="$T/ca.crt")
    fi
    started=
    for attempt in 1 2 3; do
      port=$(free_port)
      "${run[@]}" "$MYD" --no-defaults --datadir="$M/data" --socket="$M/sock" --pid-file="$M/pid" \
        --port="$port" --bind-address=127.0.0.1 --skip-name-resolve --innodb-buffer-pool-size=16M \
        --innodb-log-file-size=8M --skip-log-bin --log-error="$M/log" "${tls[@]}" </dev/null >/dev/null 2>&1 &
      echo $! >"$M/launcher.pid"
      for _ in $(seq 1 200); do
        if [ -S "$M/sock" ] && "${run[@]}" mariadb-admin --no-defaults --socket="$M/sock" -u root ping >/dev/null 2>&1; then
          started=1
          break
        fi
        kill -0 "$(cat "$M/launcher.pid")" 2>/dev/null || break
        sleep 0.1
      done
      [ -n "$started" ] && break
    done
    if [ -z "$started" ]; then
      echo "up.sh: MariaDB ($inst) did not start; its log:" >&2
      cat "$M/log" >&2 || true
      exit 1
    fi
    "${run[@]}" mariadb --no-defaults --socket="$M/sock" -u root >"$M/seed.log" 2>&1 <<SQL
CREATE DATABASE kp_test;
CREATE USER 'kp_user'@'%' IDENTIFIED BY '$mypw';
GRANT ALL ON kp_test.* TO 'kp_user'@'%';
CREATE USER 'kp_certuser'@'%' IDENTIFIED BY '$mypw' REQUIRE X509;
GRANT SELECT ON kp_test.* TO 'kp_certuser'@'%';
SQL
    if [ "$inst" = mytls ]; then my_tls_port=$port; my_tls_sock=$M/sock; else my_plain_port=$port; fi
  done
  my_env="KP_MY_TLS_PORT=$my_tls_port
KP_MY_TLS_SOCK=$my_tls_sock
KP_MY_PLAIN_PORT=$my_plain_port
KP_MY_USER=kp_user
KP_MY_CERTUSER=kp_certuser
KP_MY_PW=$mypw
KP_MY_DB=kp_test
KP_TLS_MY_SHA256=$(fp "$T/my.crt")
KP_TLS_CLIENT_CRT=$T/client.crt
KP_TLS_CLIENT_KEY=$T/client.key"
fi

# ---- SSH: three unprivileged OpenSSH servers on loopback (two jump hosts
# and a bastion in front of PostgreSQL), client keys and an ssh-agent. An
# unprivileged sshd only accepts logins as its own account and only by key.
# Skipped (no KP_SSH_* lines) when sshd is not installed.
ssh_env=
SSHD=/usr/sbin/sshd
if [ -x "$SSHD" ] && command -v ssh-keygen >/dev/null && command -v ssh-agent >/dev/null; then
  S=$ROOT/ssh
  mkdir -p "$S"
  ssh-keygen -q -t ed25519 -N '' -f "$S/id_plain"
  ssh-keygen -q -t ed25519 -N 'kp pass' -f "$S/id_protected"
  ssh-keygen -q -t rsa -b 2048 -N '' -f "$S/id_agentonly"
  ssh-keygen -q -t ed25519 -N '' -f "$S/id_stranger"
  p_j1=$(free_port); p_j2=$(free_port); p_bastion=$(free_port)
  while [ "$p_j2" = "$p_j1" ]; do p_j2=$(free_port); done
  while [ "$p_bastion" = "$p_j1" ] || [ "$p_bastion" = "$p_j2" ]; do p_bastion=$(free_port); done
  : >"$S/pids"
  for h in j1 j2 bastion; do
    mkdir -p "$S/$h"
    ssh-keygen -q -t ed25519 -N '' -f "$S/$h/hostkey"
    cat "$S/id_plain.pub" "$S/id_protected.pub" "$S/id_agentonly.pub" >"$S/$h/authorized_keys"
    case $h in
      j1) port=$p_j1; open="127.0.0.1:$p_j2 localhost:$p_j2 127.0.0.1:$p_bastion localhost:$p_bastion" ;;
      j2) port=$p_j2; open="127.0.0.1:$p_bastion localhost:$p_bastion" ;;
      bastion) port=$p_bastion; open="127.0.0.1:$pg_port localhost:$pg_port${my_tls_port:+ 127.0.0.1:$my_tls_port localhost:$my_tls_port}" ;;
    esac
    cat >"$S/$h/sshd_config" <<CFG
Port $port
ListenAddress 127.0.0.1
HostKey $S/$h/hostkey
PidFile $S/$h/pid
AuthorizedKeysFile $S/$h/authorized_keys
StrictModes no
UsePAM no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
AllowTcpForwarding local
PermitOpen $open
PermitTTY no
X11Forwarding no
AllowAgentForwarding no
LogLevel VERBOSE
CFG
    chown -R "$owner" "$S/$h"
    chmod 600 "$S/$h/hostkey"
    "${run[@]}" "$SSHD" -D -e -f "$S/$h/sshd_config" 2>"$S/$h/log" </dev/null &
    echo $! >>"$S/pids"
  done
  ssh-agent -a "$S/agent.sock" -D >/dev/null 2>&1 </dev/null &
  echo $! >>"$S/pids"
  for _ in $(seq 1 100); do [ -S "$S/agent.sock" ] && break; sleep 0.05; done
  SSH_AUTH_SOCK=$S/agent.sock ssh-add -q "$S/id_agentonly" 2>/dev/null
  for port in $p_j1 $p_j2 $p_bastion; do
    ok=
    for _ in $(seq 1 100); do
      if banner=$(timeout 1 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port && head -c 8 <&3" 2>/dev/null) &&
        [ "$banner" = "SSH-2.0-" ]; then ok=1; break; fi
      sleep 0.05
    done
    if [ -z "$ok" ]; then
      echo "up.sh: sshd on port $port did not start; logs:" >&2
      cat "$S"/*/log >&2 || true
      exit 1
    fi
  done
  ssh_env="KP_SSH_DIR=$S
KP_SSH_USER=$owner
KP_SSH_J1_PORT=$p_j1
KP_SSH_J2_PORT=$p_j2
KP_SSH_BASTION_PORT=$p_bastion
KP_SSH_AGENT_SOCK=$S/agent.sock"
fi

cat >"$ROOT/env" <<ENV
KP_PG_BIN=$B
KP_PG_DATA=$D/data
KP_PG_RUNAS=$owner
KP_PG_PORT=$pg_port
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
$my_env
$ssh_env
ENV
if [ -n "${KP_DBTEST_OWNER:-}" ]; then
  setsid bash -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done; bash "$2/down.sh" "$3"; rm -rf "$3"' \
    watcher "$KP_DBTEST_OWNER" "$here" "$ROOT" </dev/null >/dev/null 2>&1 &
fi
echo "up.sh: PostgreSQL on 127.0.0.1:$pg_port and $D"
