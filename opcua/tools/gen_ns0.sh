#!/usr/bin/env bash
# Regenerates opcua/src/ns0/ns0_table.cpp from the standard NodeSet2 XML that
# the pinned npm package node-opcua-nodesets publishes. Only needed when the
# table is to be refreshed; the build uses the committed table.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
version=2.182.0
# The last one whose NodeSet (1.05.02) still gives MinimumSamplingInterval
# values (see gen_ns0.js).
earlier=2.120.0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for v in "$version" "$earlier"; do
  mkdir "$tmp/$v"
  (cd "$tmp/$v" && npm pack --silent "node-opcua-nodesets@$v" >/dev/null && tar xzf node-opcua-nodesets-*.tgz)
done
node "$here/gen_ns0.js" "$tmp/$version/package/nodesets/Opc.Ua.NodeSet2.xml" \
  "$here/../src/ns0/ns0_table.cpp" "$tmp/$earlier/package/nodesets/Opc.Ua.NodeSet2.xml"
