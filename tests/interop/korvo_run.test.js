// `korvo run --sim` as a user starts it: its own working directory with a
// korvo.toml, the port taken from the listening line, a node-opcua client,
// and Ctrl-C (SIGINT) or SIGTERM to stop it. Run by CTest with KORVO set to
// the executable.
"use strict";
const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const { spawn } = require("node:child_process");
const { AttributeIds, MessageSecurityMode, UserTokenType } = require("node-opcua-client");
const { client, withSession } = require("./demo");

const NAMESPACE = "urn:korvo:test:run";
const BASE_TOML = `
[log]
dir = "logs"

[ua]
bind = "127.0.0.1"
host = "127.0.0.1"
port = 0
security = ["none"]
anonymous = true
namespace_uri = "${NAMESPACE}"
`;

function workDir(toml = BASE_TOML) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "korvo-run-"));
  fs.writeFileSync(path.join(dir, "korvo.toml"), toml);
  return dir;
}

function environment() {
  const env = { ...process.env, NO_COLOR: "1" };
  delete env.KORVO_LOG;
  return env;
}

// Runs korvo to its end: { code, stdout, stderr }.
function runToEnd(dir, args) {
  return new Promise((resolve) => {
    const child = spawn(process.env.KORVO, args, { cwd: dir, env: environment() });
    let stdout = "";
    let stderr = "";
    child.stdout.on("data", (c) => { stdout += c; });
    child.stderr.on("data", (c) => { stderr += c; });
    child.on("exit", (code) => resolve({ code, stdout, stderr }));
  });
}

// Resolves once the listening line is out: { child, port, endpoint, output() }.
function startKorvo(dir, args = ["run", "--sim"]) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.env.KORVO, args, { cwd: dir, env: environment() });
    let out = "";
    let err = "";
    let started = false;
    child.stderr.on("data", (c) => { err += c; });
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = /OPC UA server listening on 127\.0\.0\.1:(\d+) -> opc\.tcp:\/\/127\.0\.0\.1:(\d+)\/ \(DA: simulator\)/.exec(out);
      if (m && !started) {
        started = true;
        assert.equal(m[1], m[2]);
        resolve({ child, port: Number(m[1]), endpoint: `opc.tcp://127.0.0.1:${m[1]}/`, output: () => out });
      }
    });
    child.on("exit", (code) => {
      if (!started) reject(new Error(`korvo ended with ${code}: ${out}${err}`));
    });
  });
}

// Exit code within `ms`, else the process is killed and the test fails.
function exitedWithin(child, ms) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error(`korvo still running ${ms} ms after the signal`));
    }, ms);
    const done = (code) => { clearTimeout(timer); resolve(code); };
    if (child.exitCode !== null || child.signalCode !== null) done(child.exitCode);
    else child.on("exit", (code) => done(code));
  });
}

function canBind(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once("error", () => resolve(false));
    server.listen(port, "127.0.0.1", () => server.close(() => resolve(true)));
  });
}

function logText(dir) {
  const logs = path.join(dir, "logs");
  return fs.readdirSync(logs).map((f) => fs.readFileSync(path.join(logs, f), "utf8")).join("");
}

async function stopsInOrder(signal, line) {
  const dir = workDir();
  const korvo = await startKorvo(dir);
  // The watcher is armed right after the listening line; a served session
  // shows the run is past that point.
  await withSession(korvo.endpoint, (s) => s.read({ nodeId: "ns=0;i=2259", attributeId: AttributeIds.Value }));
  // A client that never says Hello must not hold the stop up.
  const idle = net.connect(korvo.port, "127.0.0.1");
  idle.on("error", () => {});  // the server closes it on the stop
  await new Promise((resolve) => idle.once("connect", resolve));
  korvo.child.kill(signal);
  const code = await exitedWithin(korvo.child, 10000);
  idle.destroy();
  assert.equal(code, 0);
  const log = logText(dir);
  const received = log.indexOf(line);
  const stopped = log.indexOf("DA worker stopped");
  assert.ok(received >= 0, `"${line}" missing from the log`);
  assert.ok(stopped > received, "the worker stopped before the signal was taken");
  assert.ok(await canBind(korvo.port), "the port is still taken");
}

test("a client sees the bridge's server: endpoints, status, build and namespace", async () => {
  const dir = workDir();
  const korvo = await startKorvo(dir);
  try {
    const c = client();
    await c.connect(korvo.endpoint);
    const endpoints = await c.getEndpoints();
    await c.disconnect();
    assert.equal(endpoints.length, 1);
    const e = endpoints[0];
    assert.equal(e.securityMode, MessageSecurityMode.None);
    assert.equal(e.endpointUrl, korvo.endpoint);
    assert.deepEqual(e.userIdentityTokens.map((t) => t.tokenType), [UserTokenType.Anonymous]);

    const [state, build, namespaces] = await withSession(korvo.endpoint, (s) => s.read([
      { nodeId: "ns=0;i=2259", attributeId: AttributeIds.Value },
      { nodeId: "ns=0;i=2260", attributeId: AttributeIds.Value },
      { nodeId: "ns=0;i=2255", attributeId: AttributeIds.Value },
    ]));
    assert.equal(state.value.value, 0);  // Running
    const info = build.value.value;
    assert.equal(info.productName, "korvo");
    assert.equal(info.manufacturerName, "Tessaly, LLC");
    assert.equal(info.softwareVersion, "0.1.0");
    assert.match(info.buildNumber, /^[0-9a-f]{7}$/);
    assert.ok(namespaces.value.value.includes(NAMESPACE));
  } finally {
    korvo.child.kill("SIGKILL");
  }
});

test("SIGINT stops the bridge in order with exit code 0", () =>
  stopsInOrder("SIGINT", "Ctrl-C received, shutting down"));

test("SIGTERM stops the bridge in order with exit code 0", () =>
  stopsInOrder("SIGTERM", "SIGTERM received, shutting down"));

test("a start that fails says why and leaves nothing behind", async (t) => {
  const blocker = net.createServer();
  await new Promise((resolve) => blocker.listen(0, "127.0.0.1", resolve));
  const busy = blocker.address().port;
  try {
    const cases = [
      { name: "missing file", args: ["run", "--sim", "--config", "absent.toml"],
        line: /^error: cannot read .*absent\.toml: / },
      { name: "invalid TOML", toml: "[ua\n", args: ["run", "--sim", "--config", "korvo.toml"],
        line: /^error: cannot parse .*korvo\.toml: / },
      { name: "no endpoint profile", toml: BASE_TOML.replace('security = ["none"]', "security = []"),
        args: ["run", "--sim"], line: /^error: ua\.security must list at least one endpoint profile$/m },
      { name: "port in use", toml: BASE_TOML.replace("port = 0", `port = ${busy}`),
        args: ["run", "--sim"], line: new RegExp(`^error: cannot listen on 127\\.0\\.0\\.1:${busy}: .+`, "m"),
        started: true },
      { name: "address not local", toml: BASE_TOML.replace('bind = "127.0.0.1"', 'bind = "192.0.2.1"'),
        args: ["run", "--sim"], line: /^error: cannot listen on 192\.0\.2\.1:0: .+/m, started: true },
    ];
    for (const c of cases) {
      await t.test(c.name, async () => {
        const dir = workDir(c.toml ?? BASE_TOML);
        const { code, stderr } = await runToEnd(dir, c.args);
        assert.equal(code, 1, stderr);
        assert.match(stderr, c.line);
        assert.ok(!fs.existsSync(path.join(dir, "pki")), "pki folder made");
        if (c.started) {
          assert.doesNotMatch(logText(dir), /DA worker/);
        } else {
          assert.ok(!fs.existsSync(path.join(dir, "logs")), "log folder made");
        }
      });
    }
  } finally {
    blocker.close();
  }
});
