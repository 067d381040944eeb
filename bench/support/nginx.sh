# Sourced by the install benchmarks: nginx serving a folder on a free loopback port.
#   start_nginx ROOT   sets NGINX_BASE (http://127.0.0.1:PORT); stop_nginx ends it.
NGINX_DIR= NGINX_PID=

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

start_nginx() {
  local root=$1 port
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
  local nginx=nginx
  [[ -x /usr/sbin/nginx ]] && nginx=/usr/sbin/nginx
  "$nginx" -p "$NGINX_DIR" -c "$NGINX_DIR/nginx.conf" &
  NGINX_PID=$!
  for _ in $(seq 100); do port_free "$port" || break; sleep 0.05; done
  NGINX_BASE=http://127.0.0.1:$port
}

stop_nginx() {
  [[ -n $NGINX_PID ]] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null
  [[ -n $NGINX_DIR ]] && rm -rf "$NGINX_DIR"
  NGINX_PID= NGINX_DIR=
}
