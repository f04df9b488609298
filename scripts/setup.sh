#!/bin/bash
# Installs what the project needs from Debian, builds, and then either starts
# the service (run) or runs every test on a sanitizer build (test).
set -euo pipefail
cd "$(dirname "$0")/.."

# The libraries we build against; a cross build takes them for its target.
target_packages=(
    qtbase5-dev libqt5sql5-sqlite libqt5websockets5-dev libqt5webchannel5-dev
    libqt5svg5-dev qt5-image-formats-plugins
    libhttp-parser-dev libssl-dev libcrypt-dev zlib1g-dev
)
# What the build of the web application reads.
web_packages=(
    libjs-bootstrap5 node-marked node-dompurify node-blueimp-md5 libjs-pdf esbuild
    papirus-icon-theme shared-mime-info
)
packages=(
    build-essential cmake pkg-config
    "${target_packages[@]}"
    "${web_packages[@]}"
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

jobs=${VANTREL_JOBS:-$(nproc)}
# Most tests wait on sockets, timers and child processes rather than on the
# processor, so twice as many run side by side as there are cores.
test_jobs=${VANTREL_TEST_JOBS:-$((jobs * 2))}

# Cross builds for the box's processors. The target's development packages
# cannot stand beside the host's (libhttp-parser-dev of two architectures
# conflict), so each architecture gets a Debian 12 root of its own, made by
# debootstrap from this machine's Debian mirror and kept in cross_cache: the
# cross compiler, the target's libraries (multiarch) and qemu-user-static,
# which runs the build's tools and the tests. The checkout is mounted into
# it at its own path; the build lands in build-<arch>.
cross_cache=${VANTREL_CROSS_CACHE:-/var/cache/vantrel-cross}

debian_mirror() {
    local url
    url=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null \
        | sed -n -E 's#^(URIs:|deb)[[:space:]]+(\[[^]]*\][[:space:]]+)?([^[:space:]]+/debian)/?([[:space:]].*)?$#\3#p' | head -1)
    echo "${url:-http://deb.debian.org/debian}"
}

# in_root ROOT COMMAND...: runs COMMAND in ROOT, in this folder, with /dev,
# /proc, the checkout and the roots' shared package cache mounted only for
# the command's own mount namespace. In a PID namespace of its own too:
# under qemu-user Qt reports a child started with the id -1, and a program
# that signals it (as the service once did) then reaches only the command's
# own processes.
in_root() {
    mkdir -p "$cross_cache/archives/partial"
    unshare --mount --pid --fork --mount-proc --propagation private bash -euc '
        root=$1; archives=$2; shift 2
        # A mount point of its own, so that the volume of a folder in it
        # is found (QStorageInfo reads the mount table).
        mount --bind "$root" "$root"
        mount --rbind /dev "$root/dev"
        mount --rbind /proc "$root/proc"
        mount --bind "$archives" "$root/var/cache/apt/archives"
        mkdir -p "$root$PWD"
        mount --bind "$PWD" "$root$PWD"
        cp /etc/resolv.conf "$root/etc/resolv.conf"
        exec chroot "$root" /usr/bin/env -C "$PWD" "$@"' in_root "$1" "$cross_cache/archives" "${@:2}"
}

# cross_root ARCH [web]: with "web", also what the build of the web
# application reads (the tests need none of it).
cross_root() {
    local arch=$1
    local root=$cross_cache/$arch
    local wanted=(crossbuild-essential-"$arch" cmake qemu-user-static python3 openssl esbuild)
    for p in "${target_packages[@]}"; do wanted+=("$p:$arch"); done
    local stamp=$root/.vantrel-packages
    if [ "${2:-}" = web ]; then
        wanted+=("${web_packages[@]}")
        stamp=$root/.vantrel-web-packages
    fi
    command -v debootstrap >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends debootstrap
    mkdir -p "$cross_cache"
    # One set-up of a root at a time; the plain Debian root is made once
    # and copied for each architecture.
    exec 9>"$cross_cache/.lock"
    flock 9
    local base=$cross_cache/bookworm
    if [ ! -x "$base/usr/bin/apt-get" ]; then
        local mirror
        mirror=$(debian_mirror)
        rm -rf "$base.new"
        debootstrap --variant=minbase bookworm "$base.new" "$mirror"
        printf 'deb %s bookworm main\ndeb %s bookworm-updates main\ndeb %s-security bookworm-security main\n' \
            "$mirror" "$mirror" "$mirror" > "$base.new/etc/apt/sources.list"
        mv "$base.new" "$base"
    fi
    if [ ! -x "$root/usr/bin/apt-get" ]; then
        rm -rf "$root.new"
        cp -a "$base" "$root.new"
        mv "$root.new" "$root"
    fi
    # Installed again only when the list changes.
    if [ "$(cat "$stamp" 2>/dev/null)" != "${wanted[*]}" ]; then
        in_root "$root" dpkg --add-architecture "$arch"
        in_root "$root" apt-get update
        in_root "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${wanted[@]}"
        echo "${wanted[*]}" > "$stamp"
    fi
    exec 9>&-
}

# cross_build ARCH [--target TARGET]: everything, or TARGET, whose build
# reads nothing of the web application's.
cross_build() {
    local arch=$1
    shift
    if [ $# -eq 0 ]; then cross_root "$arch" web; else cross_root "$arch"; fi
    in_root "$cross_cache/$arch" cmake -S . -B "build-$arch" -DCMAKE_TOOLCHAIN_FILE="cmake/$arch.cmake" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_BUILD_BENCH=OFF
    in_root "$cross_cache/$arch" cmake --build "build-$arch" -j"$jobs" "$@"
}

# The tests that need no sandbox and run under qemu (CTest label "emulated"),
# in the root.
cross_test() {
    in_root "$cross_cache/$1" ctest --test-dir "build-$1" --output-on-failure -L emulated -j"$jobs"
}

# step COMMAND...: runs it and notes how long it took, for the summary at the end.
steps=()
step() {
    local start=$SECONDS
    "$@"
    steps+=("$(printf '%6d s  %s' $((SECONDS - start)) "$*")")
}
step_summary() {
    echo "Steps of this run, $SECONDS s in all:"
    printf '%s\n' "${steps[@]}"
}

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
        step install_packages
        # The browser tests' driver; the test sandbox has no network.
        step eval '(cd tests/browser && npm ci --no-audit --no-fund)'
        cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVANTREL_SANITIZE=asan
        step cmake --build build-asan -j"$jobs"
        step ctest --test-dir build-asan --output-on-failure -j"$test_jobs"
        # The tests that race threads against each other run once more
        # under ThreadSanitizer.
        cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DVANTREL_SANITIZE=tsan -DVANTREL_BUILD_BENCH=OFF
        step cmake --build build-tsan -j"$jobs" --target vantrel_concurrency_tests
        step ctest --test-dir build-tsan --output-on-failure -L concurrency -j"$test_jobs"
        # The tests of what the process holds once more without a sanitizer,
        # whose allocator would stand in for glibc's.
        cmake -S . -B build-release -DCMAKE_BUILD_TYPE=RelWithDebInfo
        step cmake --build build-release -j"$jobs" --target vantrel_memory_tests
        step ctest --test-dir build-release --output-on-failure -L memory -j"$test_jobs"
        # The tests that need no sandbox once more on 32-bit ARM, under qemu.
        step cross_build armhf --target vantrel_emulated_tests
        step cross_test armhf
        step_summary
        ;;
    cross)
        case "${2:-}/${3:-}" in
            arm64/|armhf/|arm64/test|armhf/test) ;;
            *) echo "usage: $0 cross arm64|armhf [test]" >&2; exit 2 ;;
        esac
        cross_build "$2"
        [ "${3:-}" != test ] || cross_test "$2"
        ;;
    *)
        echo "usage: $0 run|test|cross arm64|armhf [test]" >&2
        exit 2
        ;;
esac
