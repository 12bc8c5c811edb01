#!/bin/bash
# Stands in for node/bin/node: marks the moment the App Host is spawned.
printf '%s\n' "${EPOCHREALTIME/./}" > "$TAVREL_BENCH_OUT/spawned"
exec "${TAVREL_BENCH_NODE:-/usr/bin/node}" "$@"
