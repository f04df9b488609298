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
    iproute2 util-linux curl openssl
)

install_packages() {
    local missing=()
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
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
        exec ./build/vantrel
        ;;
    test)
        install_packages
        cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVANTREL_SANITIZE=asan
        cmake --build build-asan -j"$jobs"
        ctest --test-dir build-asan --output-on-failure -j"$jobs"
        # The tests that race threads against each other run once more
        # under ThreadSanitizer.
        cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DVANTREL_SANITIZE=tsan -DVANTREL_BUILD_BENCH=OFF
        cmake --build build-tsan -j"$jobs" --target vantrel_concurrency_tests
        ctest --test-dir build-tsan --output-on-failure -L concurrency
        ;;
    *)
        echo "usage: $0 run|test" >&2
        exit 2
        ;;
esac
