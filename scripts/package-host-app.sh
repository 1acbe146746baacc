#!/usr/bin/env bash
# The former name of scripts/package-host-app, which builds the host's Debian package.
exec "$(dirname "${BASH_SOURCE[0]}")/package-host-app" "$@"
