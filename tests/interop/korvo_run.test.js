// `korvo run --sim` as a user starts it: its own working directory with a
// korvo.toml, the port taken from the listening line, a node-opcua client,
// and Ctrl-C (SIGINT) or SIGTERM to stop it. Run by CTest with KORVO set to
// the executable.
"use strict";
const { test, describe, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const { spawn } = require("node:child_process");
const {
  AttributeIds, DataType, MessageSecurityMode, StatusCodes, UserTokenType, ClientSubscription,
  ClientMonitoredItem, TimestampsToReturn,
} = require("node-opcua-client");
const { client, withSession, until } = require("./demo");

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

function environment(extra = {}) {
  const env = { ...process.env, NO_COLOR: "1", ...extra };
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

// Resolves once the listening line is out: { child, port, endpoint, label,
// output() }.
function startKorvo(dir, args = ["run", "--sim"], env = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.env.KORVO, args, { cwd: dir, env: environment(env) });
    let out = "";
    let err = "";
    let started = false;
    child.stderr.on("data", (c) => { err += c; });
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = /OPC UA server listening on 127\.0\.0\.1:(\d+) -> opc\.tcp:\/\/127\.0\.0\.1:(\d+)\/ \(DA: ([^\n]*)\)\r?\n/.exec(out);
      if (m && !started) {
        started = true;
        assert.equal(m[1], m[2]);
        resolve({
          child, port: Number(m[1]), endpoint: `opc.tcp://127.0.0.1:${m[1]}/`, label: m[3],
          output: () => out,
        });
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

async function subscribe(session, options = {}) {
  const sub = ClientSubscription.create(session, {
    requestedPublishingInterval: 100, requestedMaxKeepAliveCount: 10, requestedLifetimeCount: 1000,
    publishingEnabled: true, ...options,
  });
  await new Promise((resolve, reject) => {
    sub.once("started", resolve);
    sub.once("internal_error", reject);
  });
  return sub;
}

// A monitored item with every value it reports, in order.
async function monitor(sub, nodeId, samplingInterval = 100) {
  const item = ClientMonitoredItem.create(sub, { nodeId, attributeId: AttributeIds.Value },
    { samplingInterval, queueSize: 10, discardOldest: true }, TimestampsToReturn.Both);
  const values = [];
  item.on("changed", (dv) => values.push(dv));
  await new Promise((resolve, reject) => {
    item.once("initialized", resolve);
    item.once("err", (message) => reject(new Error(message)));
  });
  return values;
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

test("SIGINT stops the bridge while a client holds parked Publish requests", async () => {
  const dir = workDir();
  const korvo = await startKorvo(dir);
  const c = client();
  try {
    await c.connect(korvo.endpoint);
    const session = await c.createSession();
    // Keep-alives every 20 s: the Publish requests stay parked at the server
    // well past the stop bound.
    const sub = await subscribe(session, { requestedPublishingInterval: 2000, requestedMaxKeepAliveCount: 10 });
    await monitor(sub, "ns=0;i=2259");
    await new Promise((resolve) => setTimeout(resolve, 300));
    korvo.child.kill("SIGINT");
    const code = await exitedWithin(korvo.child, 10000);
    assert.equal(code, 0);
    assert.match(logText(dir), /Ctrl-C received, shutting down[\s\S]*DA worker stopped/);
  } finally {
    if (korvo.child.exitCode === null) korvo.child.kill("SIGKILL");
    await c.disconnect().catch(() => {});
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

const ALIASES = "alias,item_id,folder\nTemperature,Static.Double,Line1\nCount,Dynamic.Counter,\n";

// What a client sees of the simulated catalogue through `korvo run --sim`.
describe("korvo run --sim serves the simulated DA server", () => {
  let korvo;
  let ns;
  const node = (id) => `ns=${ns};s=${id}`;
  const browseNames = async (s, nodeId) =>
    (await s.browse(nodeId)).references.map((r) => r.browseName.name);
  const readValue = (s, nodeId) => s.read({ nodeId, attributeId: AttributeIds.Value });

  before(async () => {
    const dir = workDir(BASE_TOML.replace("[ua]", '[ua]\naliases_csv = "aliases.csv"'));
    fs.writeFileSync(path.join(dir, "aliases.csv"), ALIASES);
    korvo = await startKorvo(dir, ["run", "--sim", "--allow-writes"]);
    ns = await withSession(korvo.endpoint, async (s) => (await s.readNamespaceArray()).indexOf(NAMESPACE));
    assert.ok(ns >= 2);
  });

  after(async () => {
    if (korvo && korvo.child.exitCode === null) {
      korvo.child.kill("SIGINT");
      await exitedWithin(korvo.child, 10000);
    }
  });

  test("the listening line names the simulator and warns that writes are on", () => {
    assert.equal(korvo.label, "simulator");
    assert.match(korvo.output(),
      /OPC UA server listening on [\s\S]* WARN UA writes to DA items are ENABLED \(da\.allow_writes = true\)\n/);
  });

  test("Objects leads to the root folder and its branches, Dynamic to its items", async () => {
    await withSession(korvo.endpoint, async (s) => {
      const objects = await s.browse("ns=0;i=85");
      const root = objects.references.find((r) => r.browseName.name === "OPC DA");
      assert.ok(root, "no OPC DA folder under Objects");
      assert.equal(root.nodeId.toString(), node("@root"));
      assert.deepEqual((await browseNames(s, node("@root"))).sort(),
        ["Aliases", "Arrays", "Dynamic", "Quality", "Static", "_korvo"]);
      const dynamic = await browseNames(s, node("Dynamic"));
      for (const name of ["Counter", "Sine", "Toggle", "Ramp", "Clock", "Text"]) {
        assert.ok(dynamic.includes(name), `${name} missing from Dynamic: ${dynamic}`);
      }
    });
  });

  test("reads carry the DA values and qualities", async () => {
    await withSession(korvo.endpoint, async (s) => {
      const counter = await readValue(s, node("Dynamic.Counter"));
      assert.equal(counter.statusCode.value, StatusCodes.Good.value, counter.statusCode.toString());
      assert.equal(counter.value.dataType, DataType.Int32);
      const cases = [
        { id: "Quality.Uncertain", status: 0x40000000, value: 99 },
        { id: "Quality.NotConnected", status: StatusCodes.BadNotConnected.value },
        { id: "Quality.LowLimit", status: 0x00000500, value: 0 },  // Good, data value, low limit
      ];
      for (const c of cases) {
        const dv = await readValue(s, node(c.id));
        assert.equal(dv.statusCode.value, c.status, `${c.id}: ${dv.statusCode.toString()}`);
        if (c.value !== undefined) assert.equal(dv.value.value, c.value, c.id);
      }
    });
  });

  test("a write reaches the DA item and reads back", async () => {
    await withSession(korvo.endpoint, async (s) => {
      const status = await s.write({
        nodeId: node("Static.Double"), attributeId: AttributeIds.Value,
        value: { value: { dataType: DataType.Double, value: 2.5 } },
      });
      assert.equal(status.value, StatusCodes.Good.value, status.toString());
      assert.equal((await readValue(s, node("Static.Double"))).value.value, 2.5);
    });
  });

  test("subscriptions follow the counter and the worker's poll count", async () => {
    await withSession(korvo.endpoint, async (s) => {
      const sub = await subscribe(s);
      const counter = await monitor(sub, node("Dynamic.Counter"));
      const polls = await monitor(sub, node("@diag/PollCount"));
      // Until the first poll the counter waits for its initial value.
      const good = () => counter.filter((dv) => dv.statusCode.value === StatusCodes.Good.value);
      await until(() => good().length > 0, "the counter's first value", 10000);
      const seen = good().length;
      const pollsBefore = polls.length;
      await new Promise((resolve) => setTimeout(resolve, 3000));
      const changes = good().slice(seen).map((dv) => dv.value.value);
      assert.ok(changes.length >= 2, `counter changes in 3 s: ${changes}`);
      assert.ok(changes.every((v, i) => v > (i === 0 ? good()[seen - 1].value.value : changes[i - 1])),
        `counter not rising: ${changes}`);
      // UInt64 values come as [high, low].
      const count = (dv) => dv.value.value[0] * 2 ** 32 + dv.value.value[1];
      const later = polls.slice(pollsBefore).map(count);
      assert.ok(later.length >= 2, `poll count changes in 3 s: ${later}`);
      assert.ok(later.every((v, i) => i === 0 || v > later[i - 1]), `poll count not rising: ${later}`);
      await sub.terminate();
    });
  });

  test("the diagnostics name the simulator and show it connected", async () => {
    await withSession(korvo.endpoint, async (s) => {
      const server = await readValue(s, node("@diag/DaServer"));
      assert.equal(server.value.value, "simulator");
      await until(async () => (await readValue(s, node("@diag/Connected"))).value.value === true,
        "Connected true", 10000);
    });
  });

  test("the alias folder is browsed and its aliases read", async () => {
    await withSession(korvo.endpoint, async (s) => {
      const root = await s.browse(node("@root"));
      const folder = root.references.find((r) => r.browseName.name === "Aliases");
      const children = (await s.browse(folder.nodeId)).references;
      assert.deepEqual(children.map((r) => r.browseName.name).sort(), ["Count", "Line1"]);
      const line1 = children.find((r) => r.browseName.name === "Line1");
      const inLine1 = (await s.browse(line1.nodeId)).references;
      assert.deepEqual(inLine1.map((r) => r.browseName.name), ["Temperature"]);
      const count = await readValue(s, children.find((r) => r.browseName.name === "Count").nodeId);
      assert.equal(count.statusCode.value, StatusCodes.Good.value);
      assert.equal(count.value.dataType, DataType.Int32);
      const temperature = await readValue(s, inLine1[0].nodeId);
      assert.equal(temperature.statusCode.value, StatusCodes.Good.value);
      assert.equal(typeof temperature.value.value, "number");
    });
  });
});

test("without --allow-writes a write is refused and the value stays", async () => {
  const korvo = await startKorvo(workDir());
  try {
    await withSession(korvo.endpoint, async (s) => {
      const ns = (await s.readNamespaceArray()).indexOf(NAMESPACE);
      const nodeId = `ns=${ns};s=Static.Double`;
      const status = await s.write({
        nodeId, attributeId: AttributeIds.Value,
        value: { value: { dataType: DataType.Double, value: 2.5 } },
      });
      assert.equal(status.value, StatusCodes.BadNotWritable.value, status.toString());
      assert.equal((await s.read({ nodeId, attributeId: AttributeIds.Value })).value.value, 1.5);
    });
    assert.doesNotMatch(korvo.output(), /UA writes to DA items are ENABLED/);
  } finally {
    korvo.child.kill("SIGKILL");
  }
});

// korvo run without --sim reaches the DA server through COM: here the test
// server, registered in the simulated machine's class registry.
test("korvo run serves a COM DA server's items", async () => {
  assert.ok(process.env.TESTDA_LIB, "TESTDA_LIB must name the test DA server library");
  const machine = fs.mkdtempSync(path.join(os.tmpdir(), "korvo-machine-"));
  fs.writeFileSync(path.join(machine, "com-registry.ini"),
    "[{6A1C2F0E-5D3B-4C61-9E2A-0C0FFEE0DA40}]\n" +
    "progid = Korvo.TestDA.1\n" +
    "categories = DA2 DA3\n" +
    `inproc = ${process.env.TESTDA_LIB}\n` +
    "args = tree=plant\n");
  const dir = workDir(`${BASE_TOML}\n[da]\nprog_id = "Korvo.TestDA.1"\n`);
  const korvo = await startKorvo(dir, ["run"], { KORVO_WINSIM: machine });
  try {
    assert.equal(korvo.label, "Korvo.TestDA.1");
    await withSession(korvo.endpoint, async (s) => {
      const ns = (await s.readNamespaceArray()).indexOf(NAMESPACE);
      const nodeId = `ns=${ns};s=Plant.Area1.Pump1.PV`;
      let dv;
      await until(async () => {
        dv = await s.read({ nodeId, attributeId: AttributeIds.Value });
        return dv.statusCode.value === StatusCodes.Good.value;
      }, "a Good read of the test server's item", 20000);
      assert.equal(dv.value.value, 11);
    });
    korvo.child.kill("SIGINT");
    assert.equal(await exitedWithin(korvo.child, 10000), 0);
  } finally {
    if (korvo.child.exitCode === null) korvo.child.kill("SIGKILL");
  }
});
