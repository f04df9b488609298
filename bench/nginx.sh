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
