#!/usr/bin/env bash
# Installs the pinned agent tools (cached outside the checkout) and runs the product's status check and the
# start of each sign-in against them in a scratch home. Skips (exit 77) when the npm registry cannot be reached.
#
# Usage: check.sh /path/to/integration_tests
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tests=${1:?usage: check.sh /path/to/integration_tests}
if ! prefix=$("$here/install_tools.sh"); then
  echo "real agent tools: could not install the pinned tools; skipping"
  exit 77
fi
export ORVANE_REAL_AGENT_TOOLS="$prefix"
ORVANE_REAL_NODE_BIN=$(dirname "$(command -v node)")
export ORVANE_REAL_NODE_BIN
exec "$tests" --gtest_filter='RealAgentTools.*'
