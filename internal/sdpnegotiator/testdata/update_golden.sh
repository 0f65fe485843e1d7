#!/bin/sh
# Rewrites the answer golden files from the current code and shows what changed; review the
# diff before committing it. Usage: update_golden.sh [build-dir] (default build/dev).
set -eu
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=${1:-$root/build/dev}
cmake --build "$build" --target internal_sdpnegotiator_test
SIP_SOURCE_DIR=$root SDP_GOLDEN_UPDATE=1 "$build/internal/sdpnegotiator/internal_sdpnegotiator_test" \
  --gtest_filter='AnswerGoldenTest.*'
cd "$root"
git add -N internal/sdpnegotiator/testdata/golden
git --no-pager diff --stat HEAD -- internal/sdpnegotiator/testdata/golden
git --no-pager diff HEAD -- internal/sdpnegotiator/testdata/golden
