#!/usr/bin/env bash
# Every package scripts/setup chooses for this machine's release is one that release's archive
# (or this machine's own dpkg database) knows: a name of another release only stops setup with
# "Unable to locate package" before it installs anything.
set -euo pipefail
source_dir="$1"
mapfile -t chosen < <("$source_dir/scripts/setup" --list)
[ ${#chosen[@]} -gt 0 ] || { echo "FAIL: setup chose no package" >&2; exit 1; }
# apt-cache policy gives a block per known name; a name neither installed nor with a candidate is
# as good as unknown (an installed security update may be newer than every list this machine has).
# The lists can be caught while another apt run rewrites them: a name missing is asked again.
known_names() {
    apt-cache policy "$@" 2>>"$errors" | awk '
        /^[^ \t].*:$/ { name = substr($0, 1, length($0) - 1) }
        /^  (Installed|Candidate):/ && $2 != "(none)" { print name }' | sort -u
}
errors="$(mktemp)"
trap 'rm -f "$errors"' EXIT
# A set, not `printf | grep -q`: under pipefail, grep leaving at its first match can kill printf
# with SIGPIPE and fail the test on a busy machine.
declare -A known=()
learn() {
    local name
    while IFS= read -r name; do known[$name]=1; done < <(known_names "$@")
}
learn "${chosen[@]}"
for attempt in 1 2 3; do
    missing=()
    for p in "${chosen[@]}"; do
        [ -n "${known[$p]:-}" ] || missing+=("$p")
    done
    [ ${#missing[@]} -gt 0 ] || break
    sleep "$attempt"
    learn "${missing[@]}"
done
release="$(. /etc/os-release && echo "$VERSION_CODENAME")"
status=0
for p in "${chosen[@]}"; do
    if [ -z "${known[$p]:-}" ]; then
        echo "FAIL: $p is chosen for $release, which has no such package" >&2
        status=1
    fi
done
[ "$status" -eq 0 ] || cat "$errors" >&2
exit "$status"
