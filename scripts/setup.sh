#!/bin/bash
# Installs what the project needs from Debian, builds, and then either starts
# the service (run) or runs every test on a sanitizer build (test).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
    build-essential cmake pkg-config
    qtbase5-dev libqt5sql5-sqlite libqt5websockets5-dev libqt5webchannel5-dev
    libqt5svg5-dev qt5-image-formats-plugins
    libhttp-parser-dev libssl-dev libcrypt-dev
    libjs-bootstrap5 node-marked node-dompurify node-blueimp-md5 node-jszip libjs-pdf esbuild
    papirus-icon-theme shared-mime-info
    iproute2 util-linux curl openssl wget aria2 python3 strace
    chromium nodejs
)

install_packages() {
    local missing=()
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    # Some Node.js builds bring npm along; Debian's comes as its own package.
    command -v npm >/dev/null || missing+=(npm)
    [ ${#missing[@]} -eq 0 ] && return
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}

jobs=$(nproc)

case "${1:-}" in
    run)
        install_packages
        cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_BUILD_TESTS=OFF
        cmake --build build -j"$jobs"
        # A first start gets a demo share and sign-in with the device key;
        # an existing configuration is left as it is.
        config=/etc/vantrel/vantrel.conf
        demo=/srv/vantrel-demo
        if [ ! -e "$config" ]; then
            mkdir -p "$demo" /etc/vantrel
            [ -e "$demo/welcome.txt" ] || printf 'Welcome to Vantrel. This file lies in the demo share %s.\n' "$demo" > "$demo/welcome.txt"
            (umask 077; printf '[Network]\nkeyLogin=true\nconnect=false\n\n[Shares]\ndemo=%s\n' "$demo" > "$config")
        fi
        ./build/vantrel &
        service=$!
        trap 'kill $service 2>/dev/null' INT TERM
        for _ in $(seq 1 100); do [ -s /etc/vantrel/device.id ] && break; sleep 0.1; done
        port=$(sed -n 's/^Port=//p' "$config" | head -1)
        address=$(hostname -I 2>/dev/null | awk '{print $1}')
        echo
        echo "Vantrel runs: open http://${address:-127.0.0.1}:${port:-8080}/ in a browser."
        if [ -s /etc/vantrel/device.id ]; then
            echo "Sign in with the device key, the text of /etc/vantrel/device.id (cat /etc/vantrel/device.id)."
        fi
        echo "Demo file: /demo/welcome.txt. Stop the service with: ./build/vantrel -q"
        wait $service
        ;;
    test)
        install_packages
        # The browser tests' driver; the test sandbox has no network.
        (cd tests/browser && npm ci --no-audit --no-fund)
        cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVANTREL_SANITIZE=asan
        cmake --build build-asan -j"$jobs"
        ctest --test-dir build-asan --output-on-failure -j"$jobs"
        # The tests that race threads against each other run once more
        # under ThreadSanitizer.
        cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DVANTREL_SANITIZE=tsan -DVANTREL_BUILD_BENCH=OFF
        cmake --build build-tsan -j"$jobs" --target vantrel_concurrency_tests
        # Side by side: most of them wait on sockets and timers, not the CPU.
        ctest --test-dir build-tsan --output-on-failure -L concurrency -j"$jobs"
        ;;
    *)
        echo "usage: $0 run|test" >&2
        exit 2
        ;;
esac
