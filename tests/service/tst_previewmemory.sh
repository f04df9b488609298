#!/bin/bash
# The real service in the test sandbox with a published folder of pictures:
# 32 visitors at once, without a session, ask for the previews of twelve
# ordinary PNGs, then of twelve 6 MP JPEGs. Each answer is the preview
# asked for alone, or, while every decode's share is taken, the type's
# picture sent not to be kept; the service's resident memory stays under
# 128 MiB at the peak (VmHWM) and goes back once they are answered (VmRSS).
#
#   tst_previewmemory.sh path/to/vantrel path/to/bench_makephoto
set -uo pipefail

source "$(dirname "$0")/servicetest.sh" "$1"
makephoto=$(realpath "$2")
# Freed blocks go back at once, so the figures are the program's own.
export ASAN_OPTIONS="quarantine_size_mb=0:malloc_context_size=0:${ASAN_OPTIONS:-}"
visitors=32
peak_budget=$((128 * 1024))
settled_budget=$((16 * 1024))
# An AddressSanitizer build pads every block, keeps shadow memory and
# gives freed memory back on a clock of its own: its figures mean nothing.
sanitized=
grep -q __asan_init "$vantrel" && sanitized=1

share="$work/share"
mkdir -p "$share/pics" /etc/vantrel
pngs=() jpegs=()
for i in $(seq 0 11); do
    "$makephoto" "$((400 + i * 36))x$((300 + i * 10))" "$share/pics/shot-$i.png" || fail "PNG $i made"
    pngs+=("shot-$i.png")
    "$makephoto" 3000x2000 "$share/pics/photo-$i.jpg" || fail "JPEG $i made"
    jpegs+=("photo-$i.jpg")
done
write_config "$share"
start_service
sign_in
check "signed in with the device key" [ -n "$session" ]
wait_for_share /files/pics/shot-0.png

publish_folder /files/pics

start=$(rss_kib)

# Each picture's preview asked for alone: what every answer must be.
mkdir -p "$work/alone"
for name in "${pngs[@]}" "${jpegs[@]}"; do
    curl -s -o "$work/alone/$name" "http://127.0.0.1:8080$link/$name?preview"
done

# visit N NAME...: visitor N asks for each preview on one connection and
# writes each answer's type to its own list, one a line.
visit() {
    local n=$1; shift
    local args=()
    for name in "$@"; do
        args+=(-o "$work/visitor-$n/$name" "http://127.0.0.1:8080$link/$name?preview")
    done
    mkdir -p "$work/visitor-$n"
    curl -s -w '%{http_code} %{content_type} %{url_effective}\n' "${args[@]}" > "$work/visitor-$n.types"
}
# answers NAME...: how many of the visitors' answers were the preview
# asked for alone; each other must be the type's picture, counted apart.
answers() {
    local same=0 standins=0 wrong=0
    for n in $(seq "$visitors"); do
        for name in "$@"; do
            if cmp -s "$work/alone/$name" "$work/visitor-$n/$name"; then
                same=$((same + 1))
            elif grep -q "^200 image/png .*/$name?preview\$" "$work/visitor-$n.types"; then
                standins=$((standins + 1))
            else
                wrong=$((wrong + 1))
            fi
        done
    done
    echo "$same $standins $wrong"
}
# phase WHAT NAME...: every visitor asks for all of them at once.
phase() {
    local what=$1; shift
    reset_peak
    local pids=()
    for n in $(seq "$visitors"); do
        visit "$n" "$@" &
        pids+=($!)
    done
    wait "${pids[@]}"
    local peak; peak=$(peak_kib)
    read -r same standins wrong < <(answers "$@")
    echo "$visitors visitors, $what: peak $((peak / 1024)) MiB; $same previews, $standins type pictures"
    check "$what: every answer is the preview or the type's picture ($wrong others)" [ "$wrong" = 0 ]
    check "$what: previews are made" [ "$same" -gt 0 ]
    if [ -z "$sanitized" ]; then
        check "$what: the service stays under $((peak_budget / 1024)) MiB ($peak KiB)" [ "$peak" -lt "$peak_budget" ]
    fi
}
phase "small PNGs" "${pngs[@]}"
phase "6 MP JPEGs" "${jpegs[@]}"

check_settled /files/pics/shot-0.png "$start" "$settled_budget"

stop_service || fail "service stops"
finish
