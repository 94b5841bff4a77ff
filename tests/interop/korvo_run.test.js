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
const { promisify } = require("node:util");
const {
  AttributeIds, BrowseDirection, DataType, MessageSecurityMode, NodeClass, StatusCodes, UserTokenType,
  ClientSubscription, ClientMonitoredItem, TimestampsToReturn, MonitoringMode,
  CreateSubscriptionRequest, CreateMonitoredItemsRequest,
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
// output() }. A korvo that shows no such line within a minute is killed and
// the test fails with what it printed.
function startKorvo(dir, args = ["run", "--sim"], env = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.env.KORVO, args, { cwd: dir, env: environment(env) });
    let out = "";
    let err = "";
    let started = false;
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error(`no listening line from korvo within 60 s: ${out}${err}`));
    }, 60000);
    child.stderr.on("data", (c) => { err += c; });
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = /OPC UA server listening on 127\.0\.0\.1:(\d+) -> opc\.tcp:\/\/127\.0\.0\.1:(\d+)\/ \(DA: ([^\n]*)\)\r?\n/.exec(out);
      if (m && !started) {
        started = true;
        clearTimeout(timer);
        assert.equal(m[1], m[2]);
        resolve({
          child, port: Number(m[1]), endpoint: `opc.tcp://127.0.0.1:${m[1]}/`, label: m[3],
          output: () => out,
        });
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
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

// Every variable below `root`, level by level in Browse calls of up to 500
// nodes (continuation points followed); folders whose node id is in `skip`
// are not entered.
async function variablesBelow(session, root, skip = []) {
  const found = [];
  let level = [root];
  while (level.length) {
    const next = [];
    for (let at = 0; at < level.length; at += 500) {
      let results = await session.browse(level.slice(at, at + 500).map((nodeId) => ({
        nodeId, browseDirection: BrowseDirection.Forward, referenceTypeId: "ns=0;i=33",
        includeSubtypes: true, nodeClassMask: 0, resultMask: 63,
      })));
      for (;;) {
        const points = [];
        for (const r of results) {
          assert.equal(r.statusCode.value, StatusCodes.Good.value, r.statusCode.toString());
          for (const ref of r.references || []) {
            if (ref.nodeClass === NodeClass.Variable) found.push(ref.nodeId);
            else if (ref.nodeClass === NodeClass.Object && !skip.includes(ref.nodeId.value)) next.push(ref.nodeId);
          }
          if (r.continuationPoint && r.continuationPoint.length) points.push(r.continuationPoint);
        }
        if (!points.length) break;
        results = await session.browseNext(points, false);
      }
    }
    level = next;
  }
  return found;
}

test("SIGINT stops the bridge with thousands of generated items subscribed", async () => {
  const tags = 1500;
  const dir = workDir(BASE_TOML.replace("[ua]", `[ua]\nmax_monitored_items_per_sub = ${tags}`));
  const korvo = await startKorvo(dir, ["run", "--sim", "--sim-tags", String(tags)]);
  const c = client();
  try {
    await c.connect(korvo.endpoint);
    const session = await c.createSession();
    const ns = (await session.readNamespaceArray()).indexOf(NAMESPACE);
    const items = await variablesBelow(session, `ns=${ns};s=@root`, ["@diag"]);
    assert.equal(items.length, tags);
    const sub = await subscribe(session, { requestedPublishingInterval: 500 });
    const good = new Set();
    for (let at = 0; at < tags; at += 1000) {  // the server's limit per call
      const group = await sub.monitorItems(
        items.slice(at, at + 1000).map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value })),
        { samplingInterval: 500, queueSize: 1, discardOldest: true }, TimestampsToReturn.Both);
      group.on("changed", (item, dv, index) => { if (dv.statusCode.isGood()) good.add(at + index); });
    }
    await until(() => good.size === tags, "a good value of every item", 60000);
    korvo.child.kill("SIGINT");
    assert.equal(await exitedWithin(korvo.child, 10000), 0);
    assert.match(logText(dir), /Ctrl-C received, shutting down[\s\S]*DA worker stopped/);
  } finally {
    if (korvo.child.exitCode === null) korvo.child.kill("SIGKILL");
    await c.disconnect().catch(() => {});
  }
});

// Sends a request as it is and returns the response (a ServiceFault rejects).
function raw(session, request) {
  return promisify(session.performMessageTransaction.bind(session))(request);
}

// Creates monitored items on `nodes` in one subscription, 1,000 per call (the
// stack's limit per call): the status of each.
async function createInOneSubscription(session, nodes) {
  const { subscriptionId } = await raw(session, new CreateSubscriptionRequest({
    requestedPublishingInterval: 1000, requestedMaxKeepAliveCount: 10, requestedLifetimeCount: 600,
    publishingEnabled: true,
  }));
  const statuses = [];
  for (let at = 0; at < nodes.length; at += 1000) {
    const response = await raw(session, new CreateMonitoredItemsRequest({
      subscriptionId, timestampsToReturn: TimestampsToReturn.Both,
      itemsToCreate: nodes.slice(at, at + 1000).map((nodeId, i) => ({
        itemToMonitor: { nodeId, attributeId: AttributeIds.Value },
        monitoringMode: MonitoringMode.Reporting,
        requestedParameters: { clientHandle: at + i, samplingInterval: 1000, queueSize: 1, discardOldest: true },
      })),
    }));
    statuses.push(...response.results.map((r) => r.statusCode));
  }
  return statuses;
}

const countOf = (statuses, code) => statuses.filter((s) => s.value === code.value).length;

// A bridge sized for 100,000 tags takes a client's 5,000 in one
// subscription; with `ua.max_monitored_items_per_sub` set, the items over it
// are refused and the log says so once per call that lost some.
test("one subscription takes 5,000 items by default; a limit of 1,000 refuses the rest and says so", async () => {
  const tags = 5000;
  const cases = [
    { name: "limit absent", toml: BASE_TOML, items: 5000, good: 5000 },
    { name: "limit 1,000", toml: BASE_TOML.replace("[ua]", "[ua]\nmax_monitored_items_per_sub = 1000"),
      items: 2000, good: 1000 },
  ];
  for (const k of cases) {
    const dir = workDir(k.toml);
    const korvo = await startKorvo(dir, ["run", "--sim", "--sim-tags", String(tags)]);
    const c = client();
    try {
      await c.connect(korvo.endpoint);
      const session = await c.createSession();
      const ns = (await session.readNamespaceArray()).indexOf(NAMESPACE);
      const items = await variablesBelow(session, `ns=${ns};s=@root`, ["@diag"]);
      assert.equal(items.length, tags);
      const statuses = await createInOneSubscription(session, items.slice(0, k.items));
      assert.equal(statuses.length, k.items, k.name);
      assert.equal(countOf(statuses, StatusCodes.Good), k.good, k.name);
      assert.equal(countOf(statuses, StatusCodes.BadTooManyMonitoredItems), k.items - k.good, k.name);
      korvo.child.kill("SIGINT");
      assert.equal(await exitedWithin(korvo.child, 10000), 0);
      const warnings = logText(dir).split("\n").filter((l) => /refused with BadTooManyMonitoredItems/.test(l));
      if (k.good === k.items) {
        assert.deepEqual(warnings, [], k.name);
      } else {
        assert.equal(warnings.length, 1, warnings.join("\n"));
        assert.match(warnings[0], /WARN/);
        assert.match(warnings[0], /1000 of 1000 items refused with BadTooManyMonitoredItems: 1000 by the limit of 1000 monitored items per subscription \(set by ua\.max_monitored_items_per_sub\)/);
      }
    } finally {
      if (korvo.child.exitCode === null) korvo.child.kill("SIGKILL");
      await c.disconnect().catch(() => {});
    }
  }
});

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
      { name: "namespace URI of the standard",
        toml: BASE_TOML.replace(`namespace_uri = "${NAMESPACE}"`, 'namespace_uri = "http://opcfoundation.org/UA/"'),
        args: ["run", "--sim"],
        line: /^error: ua\.namespace_uri "http:\/\/opcfoundation\.org\/UA\/" is already in the server's namespace table \(index 0\)/m,
        started: true },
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

// Secured endpoints, user names and the certificate store, end to end: every
// client brings its own application certificate from a store of its own.
const { SecurityPolicy, AnonymousIdentityToken } = require("node-opcua-client");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");

describe("secured endpoints, user names and the certificate store", () => {
  const PROFILES = [
    // [configuration text, policy, mode, security level]
    ["none", SecurityPolicy.None, MessageSecurityMode.None, 0],
    ["basic256sha256-sign", SecurityPolicy.Basic256Sha256, MessageSecurityMode.Sign, 4],
    ["basic256sha256-sign-encrypt", SecurityPolicy.Basic256Sha256, MessageSecurityMode.SignAndEncrypt, 14],
    ["aes128-sha256-rsaoaep-sign-encrypt", SecurityPolicy.Aes128_Sha256_RsaOaep, MessageSecurityMode.SignAndEncrypt, 12],
    ["aes256-sha256-rsapss-sign-encrypt", SecurityPolicy.Aes256_Sha256_RsaPss, MessageSecurityMode.SignAndEncrypt, 15],
  ];
  const PASSWORDS = { alice: "pw-alice-7Qx", bob: "pw-bob-3Zk" };
  const USERS = `users = [{ user = "alice", pass = "${PASSWORDS.alice}" }, { user = "bob", pass = "${PASSWORDS.bob}" }]`;

  // BASE_TOML with other [ua] lines in place of its security and anonymous lines.
  function securedToml(lines) {
    return BASE_TOML.replace('security = ["none"]\nanonymous = true\n', `${lines.join("\n")}\n`);
  }

  async function certificateManager(dir) {
    const m = new OPCUACertificateManager({
      rootFolder: path.join(dir, "client-pki"),
      automaticallyAcceptUnknownCertificate: true,
    });
    await m.initialize();
    return m;
  }

  async function connect(endpoint, [, policy, mode], manager) {
    const c = client({ securityPolicy: policy, securityMode: mode, clientCertificateManager: manager });
    await c.connect(endpoint);
    return c;
  }

  // The label of this session in the bridge's sessions folder.
  async function userLabel(session, ns) {
    const id = session.sessionId.value;
    const v = await session.read({ nodeId: `ns=${ns};s=@sessions/${id}/User`, attributeId: AttributeIds.Value });
    assert.equal(v.statusCode.name, "Good", `@sessions/${id}/User`);
    return v.value.value;
  }

  // One login on one endpoint: the session's label, or the refusal's status
  // name (or "refused: ..."). `forceAnonymous` sends an anonymous token although the endpoint
  // offers no anonymous policy (the client would refuse by itself).
  async function login(endpoint, profile, manager, identity, forceAnonymous = false) {
    let c;
    try {
      c = await connect(endpoint, profile, manager);
      if (forceAnonymous) {
        c.createUserIdentityToken = (context, info, done) =>
          done(null, { userIdentityToken: new AnonymousIdentityToken({ policyId: "anonymous" }), userTokenSignature: {} });
      }
      const session = await c.createSession(identity);
      try {
        const ns = (await session.readNamespaceArray()).indexOf(NAMESPACE);
        const counter = await session.read({ nodeId: `ns=${ns};s=Dynamic.Counter`, attributeId: AttributeIds.Value });
        assert.equal(counter.statusCode.name, "Good");
        return await userLabel(session, ns);
      } finally {
        await session.close().catch(() => {});
      }
    } catch (e) {
      // A channel the server refuses ends without a status the client shows.
      const m = /Bad[A-Za-z]+/.exec(String(e.message));
      return m ? m[0] : `refused: ${e.message}`;
    } finally {
      if (c) await c.disconnect();
    }
  }

  function freePort() {
    return new Promise((resolve) => {
      const s = net.createServer();
      s.listen(0, "127.0.0.1", () => {
        const { port } = s.address();
        s.close(() => resolve(port));
      });
    });
  }

  test("every profile serves a client that brings its own certificate", async () => {
    const dir = workDir(securedToml([
      `security = [${PROFILES.map((p) => `"${p[0]}"`).join(", ")}]`,
      "anonymous = true",
      "trust_client_certs = true",
    ]));
    const korvo = await startKorvo(dir);
    try {
      const manager = await certificateManager(dir);
      const probe = client();
      await probe.connect(korvo.endpoint);
      const endpoints = await probe.getEndpoints();
      await probe.disconnect();
      assert.deepEqual(endpoints.map((e) => [e.securityPolicyUri, e.securityMode, e.securityLevel]),
        PROFILES.map(([, policy, mode, level]) => [policy, mode, level]));
      const own = fs.readFileSync(path.join(dir, "pki", "own", "cert.der"));
      for (const e of endpoints) assert.ok(own.equals(e.serverCertificate), "endpoint without the own certificate");

      for (const profile of PROFILES) {
        const c = await connect(korvo.endpoint, profile, manager);
        try {
          const session = await c.createSession();
          const ns = (await session.readNamespaceArray()).indexOf(NAMESPACE);
          const objects = await session.browse("ns=0;i=85");
          assert.ok(objects.references.some((r) => r.browseName.name === "OPC DA"), `${profile[0]}: browse`);
          const root = await session.browse(`ns=${ns};s=@root`);
          assert.ok(root.references.some((r) => r.browseName.name === "Dynamic"), `${profile[0]}: root folder`);
          const counter = await session.read({ nodeId: `ns=${ns};s=Dynamic.Counter`, attributeId: AttributeIds.Value });
          assert.equal(counter.statusCode.name, "Good", `${profile[0]}: read`);
          assert.equal(await userLabel(session, ns), "anonymous");
          await session.close();
        } finally {
          await c.disconnect();
        }
      }
    } finally {
      korvo.child.kill("SIGKILL");
    }
  });

  test("user names log in on every kind of endpoint; anonymous and wrong passwords are refused", async () => {
    const used = [PROFILES[0], PROFILES[1], PROFILES[4]];  // user names travel differently per mode
    const dir = workDir(securedToml([
      `security = [${used.map((p) => `"${p[0]}"`).join(", ")}]`,
      "anonymous = false",
      "trust_client_certs = true",
      USERS,
    ]));
    const korvo = await startKorvo(dir);
    try {
      const manager = await certificateManager(dir);
      const user = (userName, password) => ({ type: UserTokenType.UserName, userName, password });
      for (const profile of used) {
        const what = profile[0];
        assert.equal(await login(korvo.endpoint, profile, manager, user("alice", PASSWORDS.alice)), "user:alice", what);
        assert.equal(await login(korvo.endpoint, profile, manager, user("bob", PASSWORDS.bob)), "user:bob", what);
        assert.equal(await login(korvo.endpoint, profile, manager, user("alice", PASSWORDS.bob)),
          "BadUserAccessDenied", `${what}: wrong password`);
        assert.match(await login(korvo.endpoint, profile, manager, undefined, true),
          /^Bad(IdentityTokenInvalid|IdentityTokenRejected|UserAccessDenied)$/, `${what}: anonymous`);
      }
    } finally {
      korvo.child.kill("SIGINT");
      await exitedWithin(korvo.child, 10000);
    }
    for (const password of Object.values(PASSWORDS)) {
      assert.ok(!korvo.output().includes(password), "a password on standard output");
      assert.ok(!logText(dir).includes(password), "a password in the log file");
    }
  });

  test("the certificate store: made on the first start, kept on the second, trust by folder", async () => {
    // The default profiles, and client certificates not trusted until moved.
    const dir = workDir(securedToml(["anonymous = true"]));
    const pki = path.join(dir, "pki");
    const secured = PROFILES[2];
    let korvo = await startKorvo(dir);
    let first;
    try {
      first = fs.readFileSync(path.join(pki, "own", "cert.der"));
      const key = fs.statSync(path.join(pki, "private", "private.pem"));
      assert.ok(key.size > 0);
      assert.equal(key.mode & 0o077, 0, "the private key is readable by others");
      const manager = await certificateManager(dir);
      assert.match(await login(korvo.endpoint, secured, manager), /^(Bad|refused)/, "an untrusted client got in");
      const rejected = fs.readdirSync(path.join(pki, "rejected", "certs"));
      assert.equal(rejected.length, 1);
      fs.renameSync(path.join(pki, "rejected", "certs", rejected[0]), path.join(pki, "trusted", "certs", rejected[0]));
      assert.equal(await login(korvo.endpoint, secured, manager), "anonymous");
    } finally {
      korvo.child.kill("SIGINT");
      assert.equal(await exitedWithin(korvo.child, 10000), 0);
    }
    korvo = await startKorvo(dir);
    try {
      assert.ok(first.equals(fs.readFileSync(path.join(pki, "own", "cert.der"))), "the certificate changed");
      assert.doesNotMatch(korvo.output(), /created the/);
    } finally {
      korvo.child.kill("SIGINT");
      await exitedWithin(korvo.child, 10000);
    }
  });

  test("without its own certificate the bridge still serves anonymous None clients", async () => {
    // The default profiles; the own certificate cannot be made. With
    // accounts the log also says that their passwords cannot be taken.
    for (const [users, tail] of [[[], ""], [[USERS], "; user names cannot log in"]]) {
      const dir = workDir(securedToml(["anonymous = true", ...users]));
      fs.mkdirSync(path.join(dir, "pki", "own", "cert.der"), { recursive: true });
      const korvo = await startKorvo(dir);
      try {
        assert.match(korvo.output(),
          new RegExp(`ERROR .*these endpoints cannot work: basic256sha256-sign-encrypt${tail}$`, "m"));
        // (node-opcua itself cannot cope with a secured endpoint without a
        // certificate; the stack's own tests show that channel refused.)
        assert.equal(await login(korvo.endpoint, PROFILES[0], undefined), "anonymous");
      } finally {
        korvo.child.kill("SIGINT");
        await exitedWithin(korvo.child, 10000);
      }
    }
  });

  test("an unusable certificate store fails the start", async (t) => {
    const cases = [
      { name: "a file at the store", security: ["none"],
        prepare: (dir) => fs.writeFileSync(path.join(dir, "pki"), "not a folder"),
        line: (dir) => `error: cannot build the OPC UA server: cannot set up its certificate store ${dir}/pki/trusted/certs: ` },
      { name: "a folder at the own certificate, secured endpoints only",
        security: ["basic256sha256-sign-encrypt", "aes256-sha256-rsapss-sign-encrypt"],
        prepare: (dir) => fs.mkdirSync(path.join(dir, "pki", "own", "cert.der"), { recursive: true }),
        line: (dir) => "error: cannot build the OPC UA server: the server certificate is not available " +
          `(${dir}/pki/private/private.pem is missing or unusable) and every endpoint needs it` },
    ];
    for (const c of cases) {
      await t.test(c.name, async () => {
        const port = await freePort();
        const dir = fs.realpathSync(workDir(securedToml([
          `security = [${c.security.map((s) => `"${s}"`).join(", ")}]`,
          "anonymous = true",
        ]).replace("port = 0", `port = ${port}`)));
        c.prepare(dir);
        const { code, stderr } = await runToEnd(dir, ["run", "--sim"]);
        assert.equal(code, 1, stderr);
        const line = stderr.split("\n").find((l) => l.startsWith("error: "));
        assert.ok(line && line.startsWith(c.line(dir)), `${line} does not start with ${c.line(dir)}`);
        assert.ok(line === c.line(dir) || c.line(dir).endsWith(": "), line);
        assert.doesNotMatch(logText(dir), /DA worker/);
        assert.ok(await canBind(port), "the port is still taken");
      });
    }
  });
});
