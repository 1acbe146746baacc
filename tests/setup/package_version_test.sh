#!/usr/bin/env bash
# scripts/package-version in a repository of its own: apt (dpkg --compare-versions) must take each
# later build for an upgrade, whatever the commits' clocks said, and a checkout with changes must
# never get the version, nor the changelog line, of its commit.
set -euo pipefail
source_dir="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export GIT_AUTHOR_NAME=test GIT_AUTHOR_EMAIL=test@example.invalid
export GIT_COMMITTER_NAME=test GIT_COMMITTER_EMAIL=test@example.invalid
export GIT_CONFIG_NOSYSTEM=1 HOME="$work"
repo="$work/repo"
mkdir -p "$repo/scripts"
cp "$source_dir/scripts/package-version" "$repo/scripts/"
cd "$repo"
git init -q
printf 'cmake_minimum_required(VERSION 3.25)\nproject(vx LANGUAGES C CXX VERSION 0.1.0)\n' >CMakeLists.txt
printf '/build/\n' >.gitignore
echo one >file

status=0
fail() {
    echo "FAIL: $*" >&2
    status=1
}
version() { scripts/package-version "$@"; }
# commit WHEN: a commit dated WHEN (author and committer), as a rebase or a skewed clock makes it.
commit() {
    git add -A
    GIT_AUTHOR_DATE="$1" GIT_COMMITTER_DATE="$1" git commit -q -m "at $1"
}
later() {
    dpkg --compare-versions "$2" gt "$1" || fail "$3: $2 does not sort after $1"
}

commit "2026-12-17T16:52:43Z"
first="$(version)"
[[ "$first" == 0.1.0+git1.20261217.165243.* ]] || fail "the first commit's version is $first"
[ "$(version --changelog)" = "Built from commit $(git rev-parse HEAD)." ] ||
    fail "the clean changelog line is $(version --changelog)"

# A later commit dated a minute earlier, then one in the same second as that one.
echo two >file
commit "2026-12-17T16:51:43Z"
second="$(version)"
later "$first" "$second" "a commit dated before its parent"
echo three >file
commit "2026-12-17T16:51:43Z"
third="$(version)"
later "$second" "$third" "a commit in its parent's second"
[ "$(version HEAD~1)" = "$second" ] || fail "HEAD~1 is $(version HEAD~1), not $second"

# Ignored files are not packaged: no change.
mkdir -p build
echo object >build/x.o
[ "$(version)" = "$third" ] || fail "an ignored file changed the version to $(version)"

# Cases of a checkout with changes, each on the clean third commit.
objects="$(git count-objects | cut -d' ' -f1)"
for change in "echo edited >file" "rm file" "echo new >added" "chmod +x file"; do
    eval "$change"
    dirty="$(version)"
    [ "$dirty" != "$third" ] || fail "$change: the version is the commit's"
    [[ "$dirty" == "$third".dirty* ]] || fail "$change: $dirty does not name the commit's version"
    later "$third" "$dirty" "$change"
    line="$(version --changelog)"
    [[ "$line" == "Built from commit $(git rev-parse HEAD) with changes not committed (tree "* ]] ||
        fail "$change: the changelog line is $line"
    # The checkout's own index and objects are left as they were.
    [ -z "$(git diff --cached --name-only)" ] || fail "$change: the index changed"
    [ "$(git count-objects | cut -d' ' -f1)" = "$objects" ] || fail "$change: objects were added"
    git checkout -q -- . && git clean -qf
done

# Two builds of changed checkouts, a second apart: the later one upgrades the earlier; the next
# commit upgrades both.
echo edited >file
earlier_build="$(version)"
sleep 1
echo edited again >file
later_build="$(version)"
later "$earlier_build" "$later_build" "a later build of a changed checkout"
commit "2026-12-17T16:40:00Z"
later "$later_build" "$(version)" "the commit after a changed checkout's build"
exit "$status"
