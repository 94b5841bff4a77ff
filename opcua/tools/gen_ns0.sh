#!/usr/bin/env bash
# Regenerates opcua/src/ns0/ns0_table.cpp from the standard NodeSet2 XML that
# the pinned npm package node-opcua-nodesets publishes. Only needed when the
# table is to be refreshed; the build uses the committed table.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
version=2.182.0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
(cd "$tmp" && npm pack --silent "node-opcua-nodesets@$version" >/dev/null && tar xzf node-opcua-nodesets-*.tgz)
node "$here/gen_ns0.js" "$tmp/package/nodesets/Opc.Ua.NodeSet2.xml" "$here/../src/ns0/ns0_table.cpp"
