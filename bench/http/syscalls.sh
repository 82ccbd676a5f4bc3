#!/usr/bin/env bash
# System calls, CPU and TLS session reuse per post of the HTTP client alone:
# a private nginx on loopback answers 204, 201 with a body, and 201 over
# https (TLS 1.2 and 1.3, a throwaway CA); post_loop sends N posts to each
# under strace -c -f, then once more without strace for the rate. Over https
# tls_floor does the same with nothing but OpenSSL and the client's TLS
# policy: the least a post on a new TLS connection costs here. The https
# server logs $ssl_session_reused and the protocol per post, so resumption is
# counted on the server.
#   bench/http/syscalls.sh [build-dir]        BENCH_N (2000) posts per mode
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build}"
n=${BENCH_N:-2000}
cmake --build "$build" --target post_loop tls_floor >/dev/null

state=$(mktemp -d /tmp/http-syscalls.XXXXXX)
nginx_pid=
cleanup() {
  if [ -n "$nginx_pid" ]; then kill -QUIT "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$state"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port_204=$(free_port)
port_201=$(free_port)
port_tls=$(free_port)

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench-ca \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign \
  -keyout "$state/ca.key" -out "$state/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
  -keyout "$state/server.key" -out "$state/server.csr" 2>/dev/null
openssl x509 -req -in "$state/server.csr" -CA "$state/ca.pem" -CAkey "$state/ca.key" -CAcreateserial -days 2 \
  -extfile <(printf 'subjectAltName=IP:127.0.0.1\n') -out "$state/server.pem" 2>/dev/null

mkdir -p "$state/tmp"
cat >"$state/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $state/nginx.pid;
error_log $state/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  log_format reused "\$ssl_session_reused \$ssl_protocol";
  client_body_temp_path $state/tmp/body;
  proxy_temp_path $state/tmp/proxy;
  fastcgi_temp_path $state/tmp/fastcgi;
  uwsgi_temp_path $state/tmp/uwsgi;
  scgi_temp_path $state/tmp/scgi;
  keepalive_requests 10000000;
  keepalive_timeout 300s;
  server { listen 127.0.0.1:$port_204; location / { return 204; } }
  server {
    listen 127.0.0.1:$port_201;
    location / { default_type application/json; return 201 '{"id":"5f1c2a7e","status":"created"}'; }
  }
  server {
    listen 127.0.0.1:$port_tls ssl;
    ssl_certificate $state/server.pem;
    ssl_certificate_key $state/server.key;
    # nginx 1.22 offers TLS 1.3 only when told to.
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache shared:bench:1m;
    location / {
      access_log $state/reused.log reused;
      default_type application/json;
      return 201 '{"id":"5f1c2a7e","status":"created"}';
    }
  }
}
CONF
nginx -c "$state/nginx.conf" -p "$state" &
nginx_pid=$!
for _ in $(seq 50); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1',$port_tls),0.2)" 2>/dev/null && break
  sleep 0.1
done

# run <label> <program in bench/http> <its target>: the posts under strace
# for the count, then again without it for the rate and the CPU.
run() {
  local mode=$1 program=$build/bench/http/$2 target=$3
  SSL_CERT_FILE=$state/ca.pem strace -c -f -o "$state/strace-$mode" "$program" "$target" "$n" >/dev/null
  local calls
  calls=$(awk '$NF=="total"{print $4}' "$state/strace-$mode")
  printf '%-10s %6.1f system calls per post; ' "$mode" "$(echo "$calls / $n" | bc -l)"
  SSL_CERT_FILE=$state/ca.pem "$program" "$target" "$n"
  if [ -n "${BENCH_VERBOSE:-}" ]; then
    awk -v n="$n" 'NR>2 && $NF!="total" && $4+0>0 {printf "    %-16s %6.2f\n", $NF, $4/n}' "$state/strace-$mode" | sort -k2 -nr | head -25
  fi
}
run 204 post_loop "http://127.0.0.1:$port_204/api/weather"
run 201 post_loop "http://127.0.0.1:$port_201/api/weather"
run https-201 post_loop "https://127.0.0.1:$port_tls/api/weather"
printf 'https-201  TLS sessions resumed on the server: %s of %s; by protocol:%s\n' \
  "$(grep -c '^r ' "$state/reused.log" || true)" "$(wc -l <"$state/reused.log")" \
  "$(awk '{print $2}' "$state/reused.log" | sort | uniq -c | awk '{printf " %s %s", $2, $1}')"
run tls-floor tls_floor "$port_tls"
