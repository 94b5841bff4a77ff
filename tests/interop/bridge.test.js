// The bridge's node manager as an independent client (node-opcua-client)
// sees it, against korvo-ua-harness over the simulated DA source on
// 127.0.0.1 with port 0. Run by CTest with UA_HARNESS set to the harness.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const { AttributeIds, DataType, StatusCodes } = require("node-opcua-client");
const { withSession } = require("./demo");

const NAMESPACE = "urn:korvo:test:bridge";

// Resolves with { child, endpoint, output() } once the harness serves; its
// "listening on" line starts a line of its own (log lines contain the words
// too).
function startHarness(args = []) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.env.UA_HARNESS,
      ["--port", "0", "--bind", "127.0.0.1", "--host", "127.0.0.1", "--source", "sim",
        "--namespace-uri", NAMESPACE, "--log", "info", ...args],
      { stdio: ["ignore", "pipe", "inherit"], env: { ...process.env, NO_COLOR: "1" } });
    let out = "";
    let started = false;
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = /^listening on (\d+)$/m.exec(out);
      if (m && !started) {
        started = true;
        resolve({ child, endpoint: `opc.tcp://127.0.0.1:${m[1]}/`, output: () => out });
      }
    });
    child.on("exit", (code) => {
      if (!started) reject(new Error(`harness ended with ${code}: ${out}`));
    });
  });
}

function exited(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve(child.exitCode);
    else child.on("exit", (code) => resolve(code));
  });
}

let harness;
let ns;

before(async () => {
  assert.ok(process.env.UA_HARNESS, "UA_HARNESS must name korvo-ua-harness");
  harness = await startHarness();
  const namespaces = await withSession(harness.endpoint, (s) =>
    s.read({ nodeId: "ns=0;i=2255", attributeId: AttributeIds.Value }));
  ns = namespaces.value.value.indexOf(NAMESPACE);
});

after(async () => {
  if (harness && harness.child.exitCode === null) {
    harness.child.kill("SIGKILL");
    await exited(harness.child);
  }
});

test("the namespace array holds the bridge namespace", () => {
  assert.ok(ns >= 2, `namespace ${NAMESPACE} missing`);
});

test("Rebrowse answers Good with no outputs, on any object and with any inputs", async () => {
  const calls = [
    { objectId: `ns=${ns};s=@diag`, methodId: `ns=${ns};s=@diag/Rebrowse` },
    { objectId: "ns=0;i=85", methodId: `ns=${ns};s=@diag/Rebrowse` },
    {
      objectId: `ns=${ns};s=@diag`, methodId: `ns=${ns};s=@diag/Rebrowse`,
      inputArguments: [{ dataType: DataType.Double, value: 1.5 }, { dataType: DataType.String, value: "x" }],
    },
    {
      objectId: "ns=0;i=85", methodId: `ns=${ns};s=@diag/Rebrowse`,
      inputArguments: [{ dataType: DataType.UInt32, value: 7 }],
    },
  ];
  const results = await withSession(harness.endpoint, (s) => s.call(calls));
  for (const r of results) {
    assert.equal(r.statusCode.value, StatusCodes.Good.value, r.statusCode.toString());
    assert.equal((r.outputArguments || []).length, 0);
  }
});

test("other methods of the bridge namespace are BadMethodInvalid", async () => {
  const results = await withSession(harness.endpoint, (s) => s.call([
    { objectId: `ns=${ns};s=@diag`, methodId: `ns=${ns};s=@diag/Other` },
    { objectId: `ns=${ns};s=@diag`, methodId: `ns=${ns};i=7` },
  ]));
  for (const r of results) assert.equal(r.statusCode.value, StatusCodes.BadMethodInvalid.value);
});

// Last: ends the shared harness.
test("SIGTERM ends the harness with 0 after the worker stopped", async () => {
  harness.child.kill("SIGTERM");
  const code = await exited(harness.child);
  assert.equal(code, 0);
  assert.match(harness.output(), /DA worker stopped/);
});
