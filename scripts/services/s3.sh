# S3-compatible test server for the S3 keystore tests: a moto server on 127.0.0.1 and a free
# port, with one bucket. Sourced by scripts/test.sh, which calls service_s3_start and, at exit,
# service_s3_stop, with SERVICE_DIR set to a fresh folder and the repository root as the
# current directory.
#
# The server comes from the project venv (./.venv, test extra); VORLIX_MOTO_VENV points at
# another venv that has moto[server] and boto3 installed.
#
# Exports for the tests:
#   VORLIX_TEST_S3_ENDPOINT, VORLIX_TEST_S3_BUCKET, VORLIX_TEST_S3_REGION,
#   VORLIX_TEST_S3_ACCESS_KEY, VORLIX_TEST_S3_SECRET_KEY
#   VORLIX_TEST_S3_CONDITIONAL_WRITES=1|0  (the server refuses stale If-Match / If-None-Match)
#   VORLIX_TEST_S3_PAGINATION=1|0          (ListObjectsV2 pages with continuation tokens)

service_s3_start() {
  local venv="${VORLIX_MOTO_VENV:-$PWD/.venv}"
  local python="$venv/bin/python"
  local server="$venv/bin/moto_server"
  # moto's application, run by our own launcher so that conditional writes are atomic.
  local launcher
  launcher="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/s3_server.py"
  if [ ! -x "$server" ] || [ ! -x "$python" ]; then
    echo "s3 service: $server not found (install the test extra: scripts/install-deps.sh test)" >&2
    return 1
  fi
  local port
  port=$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
  "$python" "$launcher" -H 127.0.0.1 -p "$port" >"$SERVICE_DIR/moto.log" 2>&1 &
  echo $! >"$SERVICE_DIR/moto.pid"

  local endpoint="http://127.0.0.1:$port"
  local bucket="vorlix-test"
  local checks
  if ! checks=$("$python" - "$endpoint" "$bucket" <<'PY'
import sys, time, urllib.request
import boto3, botocore

endpoint, bucket = sys.argv[1], sys.argv[2]
deadline = time.time() + 60
while True:
    try:
        urllib.request.urlopen(endpoint + "/moto-api/", timeout=2)
        break
    except Exception:
        if time.time() > deadline:
            sys.exit("s3 service: the server did not answer within 60 s")
        time.sleep(0.2)

s3 = boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1",
                  aws_access_key_id="testing", aws_secret_access_key="testing")
s3.create_bucket(Bucket=bucket)

def refused(**kwargs):
    try:
        s3.put_object(Bucket=bucket, Key="service-check/cas", Body=b"x", **kwargs)
        return False
    except botocore.exceptions.ClientError as e:
        return e.response["ResponseMetadata"]["HTTPStatusCode"] in (409, 412)

s3.put_object(Bucket=bucket, Key="service-check/cas", Body=b"v1")
conditional = refused(IfNoneMatch="*") and refused(IfMatch='"0123456789abcdef"')
etag = s3.head_object(Bucket=bucket, Key="service-check/cas")["ETag"]
s3.put_object(Bucket=bucket, Key="service-check/cas", Body=b"v2", IfMatch=etag)

for i in range(3):
    s3.put_object(Bucket=bucket, Key="service-check/page/%d" % i, Body=b"")
page = s3.list_objects_v2(Bucket=bucket, Prefix="service-check/page/", MaxKeys=2)
token = page.get("NextContinuationToken", "")
rest = s3.list_objects_v2(Bucket=bucket, Prefix="service-check/page/", ContinuationToken=token) if token else {}
pagination = page.get("IsTruncated") and len(page.get("Contents", [])) == 2 and len(rest.get("Contents", [])) == 1

objects = [{"Key": o["Key"]} for o in s3.list_objects_v2(Bucket=bucket, Prefix="service-check/").get("Contents", [])]
s3.delete_objects(Bucket=bucket, Delete={"Objects": objects})
print(int(bool(conditional)), int(bool(pagination)))
PY
  ); then
    echo "s3 service: set-up failed; see $SERVICE_DIR/moto.log" >&2
    service_s3_stop
    return 1
  fi
  local conditional pagination
  read -r conditional pagination <<<"$checks"
  [ "$conditional" = 1 ] || echo "s3 service: WARNING: the server ignores If-Match / If-None-Match; compare-and-set tests will be skipped" >&2
  [ "$pagination" = 1 ] || echo "s3 service: WARNING: the server does not page ListObjectsV2; paging tests will be skipped" >&2

  export VORLIX_TEST_S3_ENDPOINT="$endpoint"
  export VORLIX_TEST_S3_BUCKET="$bucket"
  export VORLIX_TEST_S3_REGION="us-east-1"
  export VORLIX_TEST_S3_ACCESS_KEY="testing"
  export VORLIX_TEST_S3_SECRET_KEY="testing"
  export VORLIX_TEST_S3_CONDITIONAL_WRITES="$conditional"
  export VORLIX_TEST_S3_PAGINATION="$pagination"
  echo "s3 service: moto on $endpoint, bucket $bucket"
}

# service_s3_freeze: stops the server (SIGSTOP), as a frozen host would leave it: connections
# stay open and nothing answers. service_s3_thaw lets it go on.
service_s3_freeze() {
  kill -STOP "$(cat "$SERVICE_DIR/moto.pid")"
}

service_s3_thaw() {
  kill -CONT "$(cat "$SERVICE_DIR/moto.pid")"
}

service_s3_stop() {
  local pidfile="$SERVICE_DIR/moto.pid"
  [ -f "$pidfile" ] || return 0
  local pid
  pid=$(cat "$pidfile")
  if kill "$pid" 2>/dev/null; then
    wait "$pid" 2>/dev/null || true
  fi
  rm -f "$pidfile"
  unset VORLIX_TEST_S3_ENDPOINT VORLIX_TEST_S3_BUCKET VORLIX_TEST_S3_REGION \
    VORLIX_TEST_S3_ACCESS_KEY VORLIX_TEST_S3_SECRET_KEY VORLIX_TEST_S3_CONDITIONAL_WRITES \
    VORLIX_TEST_S3_PAGINATION
}
