# Throw-away PostgreSQL 15 cluster for the tests. Sourced by scripts/test.sh, which calls
# service_postgres_start before the tests and service_postgres_stop at exit.
#
# start: creates a cluster in a folder owned by the postgres user (the server refuses to run as
# root), listening on 127.0.0.1 at a free port and on a private socket folder, waits until it
# accepts connections, creates the login role vorlix_test with a fresh random password and its
# database vorlix_test, and exports VORLIX_TEST_POSTGRES_DSN (a libpq connection string).
# stop: stops the server at once and removes the cluster.
# kill / restart (for outage tests): stop the server at once keeping the cluster, and start it
# again on the same port (VORLIX_POSTGRES_BASE and VORLIX_POSTGRES_PORT as start exported them).
#
# Uses $SERVICE_DIR (a fresh temporary folder) when the postgres user can reach it, else a
# temporary folder under the postgres user's home. Works under `set -euo pipefail`.

VORLIX_POSTGRES_BIN=${VORLIX_POSTGRES_BIN:-/usr/lib/postgresql/15/bin}

_vorlix_pg() {
  # Runs a command as the postgres user from a folder that user may read.
  (cd / && runuser -u postgres -- "$@")
}

_vorlix_pg_free_port() {
  local port
  for _ in $(seq 1 200); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# _vorlix_pg_run_server <base> <port>: starts the cluster of <base> on <port> and waits for it.
_vorlix_pg_run_server() {
  local base=$1 port=$2
  _vorlix_pg "$VORLIX_POSTGRES_BIN/pg_ctl" -D "$base/data" -l "$base/server.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -p $port -k $base/run -c fsync=off -c max_connections=300" \
    start >/dev/null 2>&1
}

service_postgres_start() {
  local bin=$VORLIX_POSTGRES_BIN
  if [ ! -x "$bin/pg_ctl" ]; then
    echo "postgres service: $bin/pg_ctl not found (install the postgresql package)" >&2
    return 1
  fi
  local base=""
  if [ -n "${SERVICE_DIR:-}" ] && [ -d "$SERVICE_DIR" ]; then
    # The postgres user only needs to pass through the service folder, not to list it.
    chmod o+x "$SERVICE_DIR"
    if _vorlix_pg test -x "$SERVICE_DIR"; then
      base="$SERVICE_DIR/postgres"
      mkdir -p "$base"
      chown postgres:postgres "$base"
      chmod 700 "$base"
    fi
  fi
  if [ -z "$base" ]; then
    base=$(_vorlix_pg mktemp -d "$(getent passwd postgres | cut -d: -f6)/vorlix-test.XXXXXX")
  fi
  VORLIX_POSTGRES_BASE=$base
  export VORLIX_POSTGRES_BASE

  local data="$base/data" run="$base/run" log="$base/server.log"
  _vorlix_pg mkdir -p "$run"
  _vorlix_pg "$bin/initdb" -D "$data" -U postgres -E UTF8 --no-locale --no-sync \
    --auth-local=trust --auth-host=scram-sha-256 >"$base/initdb.log" 2>&1 || {
    echo "postgres service: initdb failed:" >&2
    cat "$base/initdb.log" >&2
    return 1
  }

  local port started=0
  for _ in 1 2 3 4 5; do
    port=$(_vorlix_pg_free_port) || break
    if _vorlix_pg_run_server "$base" "$port"; then
      started=1
      break
    fi
  done
  if [ "$started" != 1 ]; then
    echo "postgres service: the server did not start:" >&2
    _vorlix_pg cat "$log" >&2 || true
    return 1
  fi
  VORLIX_POSTGRES_PORT=$port
  export VORLIX_POSTGRES_PORT

  # A fresh password for each run; hex digits need no quoting in SQL or in the connection string.
  local password
  password=$(openssl rand -hex 24)
  _vorlix_pg "$bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$run" -p "$port" -U postgres -d postgres \
    >/dev/null <<SQL || { echo "postgres service: creating the test role failed" >&2; return 1; }
CREATE ROLE vorlix_test LOGIN PASSWORD '$password';
CREATE DATABASE vorlix_test OWNER vorlix_test;
SQL
  VORLIX_TEST_POSTGRES_DSN="host=127.0.0.1 port=$port dbname=vorlix_test user=vorlix_test password=$password connect_timeout=10"
  export VORLIX_TEST_POSTGRES_DSN
  echo "postgres service: PostgreSQL running on 127.0.0.1:$port"
}

service_postgres_stop() {
  local base=${VORLIX_POSTGRES_BASE:-}
  [ -n "$base" ] || return 0
  if [ -d "$base/data" ]; then
    _vorlix_pg "$VORLIX_POSTGRES_BIN/pg_ctl" -D "$base/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$base"
  unset VORLIX_POSTGRES_BASE VORLIX_POSTGRES_PORT VORLIX_TEST_POSTGRES_DSN
}

service_postgres_kill() {
  _vorlix_pg "$VORLIX_POSTGRES_BIN/pg_ctl" -D "$VORLIX_POSTGRES_BASE/data" -m immediate -w stop \
    >/dev/null 2>&1
}

# The server's processes: the postmaster and its children.
_vorlix_pg_pids() {
  local postmaster
  postmaster=$(head -1 "$VORLIX_POSTGRES_BASE/data/postmaster.pid")
  echo "$postmaster" $(pgrep -P "$postmaster" || true)
}

# service_postgres_freeze: stops every process of the server (SIGSTOP), as a frozen host would
# leave them: connections stay open and nothing answers. service_postgres_thaw lets them go on.
service_postgres_freeze() {
  kill -STOP $(_vorlix_pg_pids)
}

service_postgres_thaw() {
  kill -CONT $(_vorlix_pg_pids)
}

service_postgres_restart() {
  _vorlix_pg_run_server "$VORLIX_POSTGRES_BASE" "$VORLIX_POSTGRES_PORT" || {
    echo "postgres service: the server did not start again:" >&2
    _vorlix_pg cat "$VORLIX_POSTGRES_BASE/server.log" >&2 || true
    return 1
  }
}
