# Sourced by the benchmarks: writes an nginx configuration that keeps all
# its files in one folder and closes every connection after its response.
# Further lines go into the http block (another server, for instance);
# NGINX_WORKERS sets the number of worker processes (default: one a core).
#   nginx_conf <work dir> <port> <http lines> <server lines> [more http lines]
nginx_conf() {
    cat > "$1/nginx.conf" <<CONF
worker_processes ${NGINX_WORKERS:-$(nproc)};
daemon off;
pid $1/nginx.pid;
error_log $1/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    keepalive_timeout 0;
    client_body_temp_path $1/body-temp;
    proxy_temp_path $1/proxy-temp;
    fastcgi_temp_path $1/fastcgi-temp;
    uwsgi_temp_path $1/uwsgi-temp;
    scgi_temp_path $1/scgi-temp;
    $3
    server {
        listen 127.0.0.1:$2;
        root $1/www;
        $4
    }
    ${5:-}
}
CONF
}

# Installs nginx when it is missing; with BENCH_WITHOUT_NGINX set the
# benchmark goes without it.
ensure_nginx() {
    [ -z "${BENCH_WITHOUT_NGINX:-}" ] || return 0
    command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] && return 0
    apt-get install -y --no-install-recommends nginx >/dev/null \
        || { echo "needs nginx (apt-get install -y nginx), or BENCH_WITHOUT_NGINX=1" >&2; exit 2; }
}

# Starts nginx on 127.0.0.1:<port>, its files in <dir>, serving the folder
# <www> with the server lines; sets nginx and nginx_pid, both empty with
# BENCH_WITHOUT_NGINX set.
#   start_nginx <dir> <www> <port> [server lines]
start_nginx() {
    nginx= nginx_pid=
    [ -z "${BENCH_WITHOUT_NGINX:-}" ] || return 0
    nginx=$(command -v nginx || echo /usr/sbin/nginx)
    mkdir -p "$1"
    ln -s "$2" "$1/www"
    nginx_conf "$1" "$3" "default_type application/octet-stream;" "${4:-}"
    "$nginx" -c "$1/nginx.conf" -p "$1" > "$1/out.log" 2>&1 &
    nginx_pid=$!
}
