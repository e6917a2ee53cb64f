# Test servers for the Redis keystore: one plain redis-server and one TLS-only instance on
# 127.0.0.1, each on a free port, with nothing persisted. The TLS material (a CA, a server
# certificate for IP 127.0.0.1 and DNS localhost, a client certificate, and an unrelated second CA)
# is made here with the openssl CLI. The plain instance has an ACL user with a fresh random
# password for the authentication tests; its default user stays open.
#
# Sourced by scripts/test.sh, which sets SERVICE_DIR and calls service_redis_start, then
# service_redis_stop at exit. For outage tests: VORLIX_REDIS_PERSIST=1 at start makes both
# instances write every acknowledged command to an append-only file first; service_redis_kill
# kills both at once (SIGKILL) and service_redis_restart starts them again on the same ports
# (SERVICE_DIR as at start), service_redis_restart_loading_slowly also, but returns while the plain
# instance is still loading its data. When redis-server or openssl is missing, start says so and exports
# nothing, and the tests skip.

_redis_free_port() {
  if command -v python3 >/dev/null; then
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
    return
  fi
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
}

# _redis_wait_ready <port> [redis-cli TLS arguments...]: waits up to 10 s for PONG.
_redis_wait_ready() {
  local port=$1
  shift
  local i
  for i in $(seq 1 100); do
    if [ "$(redis-cli -h 127.0.0.1 -p "$port" "$@" ping 2>/dev/null)" = "PONG" ]; then
      return 0
    fi
    sleep 0.1
  done
  echo "redis service: server on port $port did not answer" >&2
  return 1
}

# _redis_make_certs <dir>: CA, server and client certificates, and a second unrelated CA.
_redis_make_certs() {
  local dir=$1
  (
    set -e
    cd "$dir"
    local ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
    openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.crt -days 2 -subj "/CN=vorlix test CA" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
      2>/dev/null
    openssl req -x509 "${ec[@]}" -keyout other-ca.key -out other-ca.crt -days 2 \
      -subj "/CN=vorlix unrelated CA" -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    openssl req -new "${ec[@]}" -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null
    printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" \
      "extendedKeyUsage=serverAuth" "subjectAltName=IP:127.0.0.1,DNS:localhost" > server.ext
    openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
      -extfile server.ext -out server.crt 2>/dev/null
    openssl req -new "${ec[@]}" -keyout client.key -out client.csr -subj "/CN=vorlix test client" \
      2>/dev/null
    printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" \
      "extendedKeyUsage=clientAuth" > client.ext
    openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
      -extfile client.ext -out client.crt 2>/dev/null
    chmod 600 ./*.key
  )
}

# _redis_run_instances <dir> [plain instance arguments...]: starts the plain and the TLS instance
# on the ports saved in <dir>/ports and waits until both answer; with arguments for the plain
# instance, it waits for the TLS instance alone.
_redis_run_instances() {
  local dir=$1 plain_port tls_port persist
  shift
  local plain_extra=("$@")
  read -r plain_port tls_port persist < "$dir/ports"
  local common=(--daemonize yes --save "")
  if [ "$persist" = 1 ]; then
    common+=(--appendonly yes --appendfsync always)
  else
    common+=(--appendonly no)
  fi
  redis-server "$dir/plain/users.conf" "${common[@]}" --bind 127.0.0.1 --port "$plain_port" \
    --dir "$dir/plain" --pidfile "$dir/plain/redis.pid" --logfile "$dir/plain/redis.log" \
    "${plain_extra[@]}"
  # The TLS instance also listens on 127.0.0.2 (when the system allows it), an address its
  # certificate does not name, for the host-name check.
  redis-server "${common[@]}" --bind 127.0.0.1 -127.0.0.2 --port 0 --tls-port "$tls_port" \
    --tls-cert-file "$dir/certs/server.crt" --tls-key-file "$dir/certs/server.key" \
    --tls-ca-cert-file "$dir/certs/ca.crt" --dir "$dir/tls" \
    --pidfile "$dir/tls/redis.pid" --logfile "$dir/tls/redis.log"

  if [ ${#plain_extra[@]} -eq 0 ]; then _redis_wait_ready "$plain_port"; fi
  _redis_wait_ready "$tls_port" --tls --cacert "$dir/certs/ca.crt" \
    --cert "$dir/certs/client.crt" --key "$dir/certs/client.key"
}

# _redis_gone <pid>: true once the process has ended. A zombie counts as ended: where nothing
# reaps the daemon's orphans it stays one, holding no port.
_redis_gone() {
  local state
  state=$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null) || return 0
  [ -z "$state" ] || [ "$state" = Z ]
}

service_redis_start() {
  if ! command -v redis-server >/dev/null || ! command -v openssl >/dev/null; then
    echo "redis service: redis-server or openssl not installed; Redis tests will skip" >&2
    return 0
  fi
  local dir="$SERVICE_DIR/redis"
  mkdir -p "$dir/plain" "$dir/tls" "$dir/certs"
  _redis_make_certs "$dir/certs"

  local plain_port tls_port password
  plain_port=$(_redis_free_port)
  tls_port=$(_redis_free_port)
  password=$(openssl rand -hex 16)
  echo "$plain_port $tls_port ${VORLIX_REDIS_PERSIST:-0}" > "$dir/ports"

  # The password goes through a private config file, not the command line (which ps shows).
  (umask 077 && printf 'user vorlix_test on >%s ~* &* +@all\n' "$password" > "$dir/plain/users.conf")
  _redis_run_instances "$dir"

  export VORLIX_TEST_REDIS_HOST=127.0.0.1
  export VORLIX_TEST_REDIS_PORT=$plain_port
  export VORLIX_TEST_REDIS_USER=vorlix_test
  export VORLIX_TEST_REDIS_PASSWORD=$password
  export VORLIX_TEST_REDIS_TLS_PORT=$tls_port
  export VORLIX_TEST_REDIS_CA=$dir/certs/ca.crt
  export VORLIX_TEST_REDIS_CERT=$dir/certs/client.crt
  export VORLIX_TEST_REDIS_KEY=$dir/certs/client.key
  export VORLIX_TEST_REDIS_OTHER_CA=$dir/certs/other-ca.crt
  if redis-cli -h 127.0.0.2 -p "$tls_port" --tls --cacert "$dir/certs/ca.crt" --insecure \
      --cert "$dir/certs/client.crt" --key "$dir/certs/client.key" ping 2>/dev/null | grep -q PONG; then
    export VORLIX_TEST_REDIS_TLS_ALT_HOST=127.0.0.2
  fi
}

service_redis_stop() {
  local dir="${SERVICE_DIR:-}/redis" instance pid
  for instance in plain tls; do
    if [ -f "$dir/$instance/redis.pid" ]; then
      pid=$(cat "$dir/$instance/redis.pid")
      kill "$pid" 2>/dev/null || true
      local i
      for i in $(seq 1 50); do
        _redis_gone "$pid" && break
        sleep 0.1
      done
    fi
  done
}

service_redis_kill() {
  local dir="$SERVICE_DIR/redis" instance pid
  for instance in plain tls; do
    pid=$(cat "$dir/$instance/redis.pid")
    kill -9 "$pid" 2>/dev/null || true
    # Until it is gone (give up waiting after 5 s).
    local i
    for i in $(seq 1 100); do
      _redis_gone "$pid" && break
      sleep 0.05
    done
    rm -f "$dir/$instance/redis.pid"
  done
}

# service_redis_freeze: stops both instances (SIGSTOP), as a frozen host would leave them:
# connections stay open and nothing answers. service_redis_thaw lets them go on.
service_redis_freeze() {
  kill -STOP $(cat "$SERVICE_DIR/redis/plain/redis.pid" "$SERVICE_DIR/redis/tls/redis.pid")
}

service_redis_thaw() {
  kill -CONT $(cat "$SERVICE_DIR/redis/plain/redis.pid" "$SERVICE_DIR/redis/tls/redis.pid")
}

service_redis_restart() {
  _redis_run_instances "$SERVICE_DIR/redis"
}

# service_redis_restart_loading_slowly: like service_redis_restart, but the plain instance loads
# its data set at least 50 µs a key and answers LOADING meanwhile; returns without waiting for it.
service_redis_restart_loading_slowly() {
  _redis_run_instances "$SERVICE_DIR/redis" --key-load-delay 50 \
    --loading-process-events-interval-bytes 1024
}
