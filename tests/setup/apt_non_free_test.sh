#!/usr/bin/env bash
# scripts/apt-non-free on a deb822 file and a one-line list whose sources each hold one case:
# main alone, main with non-free-firmware only, non-free already there, no main, deb-src.
set -euo pipefail
source_dir="$1"
data="$source_dir/tests/setup/data"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0
for name in debian.sources sources.list; do
    cp "$data/$name" "$work/$name"
    named="$("$source_dir/scripts/apt-non-free" "$work/$name")"
    if ! diff -u "$data/$name.want" "$work/$name"; then
        echo "FAIL: $name is not as $name.want says" >&2
        status=1
    fi
    if [ "$named" != "$work/$name" ]; then
        echo "FAIL: a changed $name was reported as \"$named\"" >&2
        status=1
    fi
    # Once the sources hold non-free, a second run (every later setup) leaves them alone.
    before="$(stat -c %Y.%i "$work/$name")"
    sleep 1
    again="$("$source_dir/scripts/apt-non-free" "$work/$name")"
    if [ -n "$again" ] || [ "$(stat -c %Y.%i "$work/$name")" != "$before" ]; then
        echo "FAIL: a second run rewrote $name" >&2
        status=1
    fi
done
exit "$status"
