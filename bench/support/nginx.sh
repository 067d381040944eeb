# Sourced by the install benchmarks: nginx serving a folder on a free loopback port.
#   start_nginx ROOT   sets NGINX_BASE (http://127.0.0.1:PORT); stop_nginx ends it.
# With NGINX_CPUS set (a taskset CPU list) nginx runs on those CPUs only.
# start_nginx fails (status 1, nginx's error log on standard error) unless the server that
# answers on the port is this nginx: a port taken between the check and the bind would otherwise
# leave every request refused, or answered by someone else's server.
NGINX_DIR= NGINX_PID=

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Serves a token of this start from ROOT and waits until this nginx answers it on PORT.
nginx_answers() {
  local root=$1 port=$2 token=$3
  for _ in $(seq 100); do
    kill -0 "$NGINX_PID" 2>/dev/null || return 1  # it exited: the bind or the config failed
    [[ $(curl -sf --max-time 2 "http://127.0.0.1:$port/.nginx-probe" 2>/dev/null) == "$token" ]] &&
      return 0
    sleep 0.05
  done
  return 1
}

start_nginx() {
  local root=$1 port attempt nginx=(nginx) token
  [[ -x /usr/sbin/nginx ]] && nginx=(/usr/sbin/nginx)
  [[ -n ${NGINX_CPUS:-} ]] && nginx=(taskset -c "$NGINX_CPUS" "${nginx[@]}")
  for attempt in 1 2 3 4 5; do
    NGINX_DIR=$(mktemp -d)
    for port in $(shuf -i 20000-60000 -n 50); do port_free "$port" && break; done
    cat >"$NGINX_DIR/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1;
error_log $NGINX_DIR/error.log; pid $NGINX_DIR/nginx.pid;
events { worker_connections 256; }
http {
  access_log off; sendfile on; tcp_nopush on; keepalive_requests 100000;
  client_body_temp_path $NGINX_DIR/body; proxy_temp_path $NGINX_DIR/proxy;
  fastcgi_temp_path $NGINX_DIR/fcgi; uwsgi_temp_path $NGINX_DIR/uwsgi; scgi_temp_path $NGINX_DIR/scgi;
  server { listen 127.0.0.1:$port; root $root; }
}
CONF
    token=$$-$RANDOM-$attempt
    printf '%s' "$token" >"$root/.nginx-probe"
    # Its own output goes to a file: a pipe held open by nginx would keep the caller's reader waiting.
    "${nginx[@]}" -p "$NGINX_DIR" -c "$NGINX_DIR/nginx.conf" >"$NGINX_DIR/console.log" 2>&1 &
    NGINX_PID=$!
    if nginx_answers "$root" "$port" "$token"; then
      NGINX_BASE=http://127.0.0.1:$port
      return 0
    fi
    echo "nginx did not answer on port $port (attempt $attempt):" >&2
    cat "$NGINX_DIR/console.log" >&2 2>/dev/null || true
    stop_nginx
  done
  echo "nginx: no server started" >&2
  return 1
}

stop_nginx() {
  [[ -n $NGINX_PID ]] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null
  [[ -n $NGINX_DIR ]] && rm -rf "$NGINX_DIR"
  NGINX_PID= NGINX_DIR=
  return 0
}
