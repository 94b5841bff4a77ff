// The bridge's node manager as an independent client (node-opcua-client)
// sees it, against korvo-ua-harness over the simulated DA source on
// 127.0.0.1 with port 0. Run by CTest with UA_HARNESS set to the harness.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const {
  AttributeIds, BrowseDirection, ClientMonitoredItem, ClientSubscription, DataType, StatusCodes,
  TimestampsToReturn,
} = require("node-opcua-client");
const { client, withSession, until } = require("./demo");

const NAMESPACE = "urn:korvo:test:bridge";

const START_MS = 60000;

// Resolves with { child, endpoint, output() } once the harness serves; its
// "listening on" line is a whole line of its own (log lines contain the
// words too). A harness that shows no such line in time is killed and the
// test fails with what it printed, rather than waiting for ever.
function startHarness(args = [], env = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.env.UA_HARNESS,
      ["--port", "0", "--bind", "127.0.0.1", "--host", "127.0.0.1", "--source", "sim",
        "--namespace-uri", NAMESPACE, "--log", "info", ...args],
      { stdio: ["ignore", "pipe", "inherit"], env: { ...process.env, NO_COLOR: "1", ...env } });
    let out = "";
    let started = false;
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error(`no "listening on" line from the harness within ${START_MS} ms; it printed:\n${out}`));
    }, START_MS);
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = /^listening on (\d+)\r?\n/m.exec(out);
      if (m && !started) {
        started = true;
        clearTimeout(timer);
        resolve({ child, endpoint: `opc.tcp://127.0.0.1:${m[1]}/`, output: () => out });
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      if (!started) reject(new Error(`harness ended with ${code}: ${out}`));
    });
  });
}

// `promise`, or a failure naming `what` once `ms` have passed: for the
// client's events that never come when the connection is gone.
function within(promise, what, ms = 60000) {
  let timer;
  const late = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

function exited(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve(child.exitCode);
    else child.on("exit", (code) => resolve(code));
  });
}

// The shared harness: an alias folder "Plant" with Counter and Double, writes
// allowed, the worker's request lines logged.
const temp = fs.mkdtempSync(path.join(os.tmpdir(), "korvo-bridge-test-"));
const aliasFile = path.join(temp, "aliases.csv");
fs.writeFileSync(aliasFile,
  "alias,item_id,folder\nCounter,Dynamic.Counter,Plant\nDouble,Static.Double,Plant\n");
const SHARED = ["--aliases", aliasFile, "--allow-writes", "--log", "info,korvo::req=debug"];

let harness;
let ns;
const started = [];

// A harness that `after` ends; waits until its DA source is connected.
async function harnessFor(args, env) {
  const h = await startHarness(args, env);
  started.push(h);
  await until(async () => (await withSession(h.endpoint, (s) => readValue(s, "@diag/Connected"))) === true,
    "@diag/Connected");
  return h;
}

before(async () => {
  assert.ok(process.env.UA_HARNESS, "UA_HARNESS must name korvo-ua-harness");
  harness = await startHarness(SHARED);
  const namespaces = await withSession(harness.endpoint, (s) =>
    s.read({ nodeId: "ns=0;i=2255", attributeId: AttributeIds.Value }));
  ns = namespaces.value.value.indexOf(NAMESPACE);
  await until(async () => (await withSession(harness.endpoint, (s) => readValue(s, "@diag/Connected"))) === true,
    "@diag/Connected");
});

after(async () => {
  for (const h of [harness, ...started]) {
    if (h && h.child.exitCode === null && h.child.signalCode === null) {
      h.child.kill("SIGKILL");
      await exited(h.child);
    }
  }
  fs.rmSync(temp, { recursive: true, force: true });
});

const id = (text) => `ns=${ns};s=${text}`;
const HIERARCHICAL = "ns=0;i=33";

async function read(session, text, attributeId = AttributeIds.Value, indexRange) {
  return session.read({ nodeId: id(text), attributeId, indexRange });
}
async function readValue(session, text) {
  return (await read(session, text)).value.value;
}
function writeValue(session, text, dataType, value) {
  return session.write({ nodeId: id(text), attributeId: AttributeIds.Value, value: { value: { dataType, value } } });
}

// Every reference of a node, BrowseNext included.
async function browseAll(session, nodeId, direction = BrowseDirection.Forward, referenceTypeId = HIERARCHICAL) {
  let result = await session.browse({
    nodeId, browseDirection: direction, referenceTypeId, includeSubtypes: true, nodeClassMask: 0, resultMask: 63,
  });
  const status = result.statusCode;
  const references = [...(result.references || [])];
  const pages = [references.length];
  while (result.continuationPoint && result.continuationPoint.length > 0) {
    result = await session.browseNext(result.continuationPoint, false);
    assert.equal(result.statusCode.value, StatusCodes.Good.value, result.statusCode.toString());
    pages.push((result.references || []).length);
    references.push(...(result.references || []));
  }
  return { status, references, pages };
}
const nodeIdsOf = (references) => references.map((r) => r.nodeId.toString());
const namesOf = (references) => references.map((r) => r.browseName.name);

// A path of browse names in the bridge namespace along hierarchical references.
function browsePath(start, names) {
  return {
    startingNode: start,
    relativePath: {
      elements: names.map((name) => ({
        referenceTypeId: HIERARCHICAL, isInverse: false, includeSubtypes: true,
        targetName: { namespaceIndex: ns, name },
      })),
    },
  };
}

async function subscribe(session) {
  const sub = ClientSubscription.create(session, {
    requestedPublishingInterval: 100, requestedMaxKeepAliveCount: 10, requestedLifetimeCount: 100,
    publishingEnabled: true,
  });
  await within(new Promise((resolve, reject) => {
    sub.once("started", resolve);
    sub.once("internal_error", reject);
  }), "the subscription to start");
  return sub;
}

// Resolves with { item, values } once created; rejects with the refusal.
async function monitor(sub, text, samplingInterval = 100) {
  const item = ClientMonitoredItem.create(sub, { nodeId: id(text), attributeId: AttributeIds.Value },
    { samplingInterval, queueSize: 100, discardOldest: true }, TimestampsToReturn.Both);
  const values = [];
  item.on("changed", (dv) => values.push(dv));
  await within(new Promise((resolve, reject) => {
    item.once("initialized", resolve);
    item.once("err", (message) => reject(new Error(message)));
  }), `the monitored item ${text}`);
  return { item, values };
}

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

test("browse: Objects, the root's folders in order, the inverse view and paging", async () => {
  await withSession(harness.endpoint, async (s) => {
    const objects = await browseAll(s, "ns=0;i=85");
    assert.ok(nodeIdsOf(objects.references).includes(id("@root")));

    const root = await browseAll(s, id("@root"));
    assert.deepEqual(nodeIdsOf(root.references).slice(-2), [id("@alias"), id("@diag")]);
    assert.deepEqual(namesOf(root.references), ["Dynamic", "Static", "Arrays", "Quality", "Aliases", "_korvo"]);
    const inverse = await browseAll(s, id("@root"), BrowseDirection.Inverse, "ns=0;i=31");
    assert.deepEqual(nodeIdsOf(inverse.references), ["ns=0;i=85"]);

    const whole = await browseAll(s, id("Dynamic"));
    assert.equal(whole.references.length, 6);
    s.requestedMaxReferencesPerNode = 2;
    const paged = await browseAll(s, id("Dynamic"));
    assert.deepEqual(paged.pages, [2, 2, 2]);
    assert.deepEqual(nodeIdsOf(paged.references), nodeIdsOf(whole.references));
  });
});

test("translate: to an item, a diagnostics variable, an alias and a missing name", async () => {
  await withSession(harness.endpoint, async (s) => {
    const rootName = (await read(s, "@root", AttributeIds.BrowseName)).value.value.name;
    const results = await s.translateBrowsePath([
      browsePath("ns=0;i=85", [rootName, "Dynamic", "Counter"]),
      browsePath("ns=0;i=85", [rootName, "_korvo", "PollCount"]),
      browsePath("ns=0;i=85", [rootName, "Aliases", "Plant", "Counter"]),
      browsePath("ns=0;i=85", [rootName, "Dynamic", "Nope"]),
    ]);
    const target = (r) => r.targets[0].targetId.toString();
    assert.equal(target(results[0]), id("Dynamic.Counter"));
    assert.equal(target(results[1]), id("@diag/PollCount"));
    assert.equal(target(results[2]), id("@alias/Plant/Counter"));
    assert.equal(results[3].statusCode.value, StatusCodes.BadNoMatch.value);
  });
});

test("read: values, types and access of scalar, array and byte-array items; qualities", async () => {
  await withSession(harness.endpoint, async (s) => {
    const cases = [
      // item, DataType, ValueRank, AccessLevel
      ["Static.Double", "ns=0;i=11", -1, 3],
      ["Arrays.Doubles", "ns=0;i=11", 1, 1],
      ["Arrays.Bytes", "ns=0;i=15", -1, 1],
    ];
    for (const [item, type, rank, access] of cases) {
      const value = await read(s, item);
      assert.equal(value.statusCode.value, StatusCodes.Good.value, item);
      assert.notEqual(value.value.value, null, item);
      assert.equal((await read(s, item, AttributeIds.DataType)).value.value.toString(), type, item);
      assert.equal((await read(s, item, AttributeIds.ValueRank)).value.value, rank, item);
      assert.equal((await read(s, item, AttributeIds.AccessLevel)).value.value, access, item);
    }
    assert.equal((await read(s, "Quality.Uncertain")).statusCode.value >>> 30, 1);
    assert.equal((await read(s, "Quality.NotConnected")).statusCode.value, StatusCodes.BadNotConnected.value);
    assert.equal((await read(s, "Quality.LowLimit")).statusCode.value, 0x500);

    // An index range selects elements of the array.
    const whole = [...(await read(s, "Arrays.Doubles")).value.value];
    const part = await read(s, "Arrays.Doubles", AttributeIds.Value, "1:2");
    assert.equal(part.value.value.length, 2);
    assert.equal(whole.length > 2, true);
    const scalar = await read(s, "Static.Double", AttributeIds.Value, "0");
    assert.equal(scalar.statusCode.value, StatusCodes.BadIndexRangeNoData.value);
  });
});

test("write: reads back directly and through the alias; the worker's refusals pass", async () => {
  await withSession(harness.endpoint, async (s) => {
    assert.equal((await writeValue(s, "Static.Double", DataType.Double, 4.25)).value, StatusCodes.Good.value);
    assert.equal(await readValue(s, "Static.Double"), 4.25);
    assert.equal(await readValue(s, "@alias/Plant/Double"), 4.25);
    assert.equal((await writeValue(s, "@alias/Plant/Double", DataType.Double, 5.5)).value, StatusCodes.Good.value);
    assert.equal(await readValue(s, "Static.Double"), 5.5);
    assert.equal((await writeValue(s, "Static.Double", DataType.String, "no number")).value,
      StatusCodes.BadTypeMismatch.value);
    assert.equal((await writeValue(s, "Dynamic.Counter", DataType.Int32, 3)).value,
      StatusCodes.BadNotWritable.value);
    const counter = await read(s, "Dynamic.Counter");
    const alias = await read(s, "@alias/Plant/Counter");
    assert.equal(typeof alias.value.value, typeof counter.value.value);
  });
});

test("without writes and diagnostics: writes refused, AccessLevel 1, no _korvo, no sessions", async () => {
  const h = await harnessFor(["--no-diagnostics"]);
  await withSession(h.endpoint, async (s) => {
    assert.equal((await writeValue(s, "Static.Double", DataType.Double, 2)).value, StatusCodes.BadNotWritable.value);
    assert.equal((await read(s, "Static.Double", AttributeIds.AccessLevel)).value.value, 1);
    const root = await browseAll(s, id("@root"));
    assert.ok(!nodeIdsOf(root.references).includes(id("@diag")));
    assert.equal((await browseAll(s, id("@sessions"))).references.length, 0);
  });
});

test("subscriptions: an alias follows its item; revised intervals; diagnostics items", async () => {
  await withSession(harness.endpoint, async (s) => {
    const sub = await subscribe(s);
    const direct = await monitor(sub, "Dynamic.Counter");
    const alias = await monitor(sub, "@alias/Plant/Counter");
    const polls = await monitor(sub, "@diag/PollCount");
    const sessions = await monitor(sub, "@diag/UaSessions");
    await until(() => alias.values.length >= 4 && polls.values.length >= 3, "changes of Counter and PollCount");
    // After the initial values both receive the same changes.
    const key = (dv) => `${dv.statusCode.value} ${dv.value.value}@${dv.sourceTimestamp && dv.sourceTimestamp.getTime()}`;
    const seen = new Set(direct.values.map(key));
    for (const dv of alias.values.slice(1)) {
      assert.ok(dv.sourceTimestamp, key(dv));
      assert.ok(seen.has(key(dv)), key(dv));
    }
    assert.equal(sessions.values.length, 1);

    const revised = [];
    for (const ms of [0, 500, 2500]) {
      revised.push((await monitor(sub, "Static.Double", ms)).item.result.revisedSamplingInterval);
    }
    assert.deepEqual(revised, [1000, 500, 1000]);
    await within(sub.terminate(), "the subscription to end");
  });
});

test("diagnostics: status variables, session count and a session's folder", async () => {
  await withSession(harness.endpoint, async (a) => {
    assert.equal(await readValue(a, "@diag/Connected"), true);
    assert.equal(await readValue(a, "@diag/ServerState"), "Running");
    assert.equal(await readValue(a, "@diag/DaServer"), "simulator");
    assert.equal(await readValue(a, "@diag/WritesEnabled"), true);
    assert.equal(await readValue(a, "@diag/SamplingRatesMs"), "1000, 5000, 60000");
    assert.equal(await readValue(a, "@diag/ReadMode"), "auto");
    const before = await readValue(a, "@diag/UaSessions");
    await withSession(harness.endpoint, async (b) => {
      // A session counts once it has used the bridge's namespace.
      await readValue(b, "@diag/Connected");
      assert.equal(await readValue(a, "@diag/UaSessions"), before + 1);
      const sub = await subscribe(b);
      await monitor(sub, "Static.Double");
      let folder;
      for (const r of (await browseAll(a, id("@sessions"))).references) {
        const name = (await a.read({ nodeId: `${r.nodeId.toString()}/SessionName`, attributeId: 13 })).value.value;
        if (name === b.name) folder = r.nodeId.toString();
      }
      assert.ok(folder, "the second session's folder");
      const field = async (f) => (await a.read({ nodeId: `${folder}/${f}`, attributeId: 13 })).value.value;
      assert.equal(await field("ClientApplicationName"), "bridge test B");
      assert.equal(await field("SecurityPolicy"), "None");
      assert.equal(await field("SecurityMode"), "None");
      assert.equal(await field("User"), "anonymous");
      assert.equal(Number(await field("CurrentSubscriptions")), 1);
      assert.equal(Number(await field("CurrentMonitoredItems")), 1);
      await within(sub.terminate(), "the subscription to end");
    }, { applicationName: "bridge test B" });
  });
});

test("Rebrowse makes the next browse of a cached folder ask the DA server again", async () => {
  const line = /UA browse \["Static"\]: answered after/g;
  const count = () => (harness.output().match(line) || []).length;
  await withSession(harness.endpoint, async (s) => {
    await browseAll(s, id("@root"));
    await browseAll(s, id("Static"));
    await until(() => count() >= 1, "the DA browse's line");
    const first = count();
    await browseAll(s, id("Static"));
    await new Promise((resolve) => setTimeout(resolve, 300));  // a line would be out by now
    assert.equal(count(), first);
    await s.call({ objectId: id("@diag"), methodId: id("@diag/Rebrowse") });
    await browseAll(s, id("Static"));
    await until(() => count() === first + 1, "a second DA browse");
  });
});

test("a slow DA server blocks no thread: other reads complete while DA reads wait", async () => {
  const h = await harnessFor(["--threads", "2", "--read-timeout-ms", "1000", "--slow", "Static.Int16=3000"]);
  await withSession(h.endpoint, async (a) => {
    await withSession(h.endpoint, async (b) => {
      let firstSettled = Infinity;
      const slow = [1, 2, 3, 4].map(() => read(a, "Static.Int16").then((dv) => {
        firstSettled = Math.min(firstSettled, Date.now());
        return dv;
      }));
      let lastQuick = 0;
      for (let i = 0; i < 10; i++) {
        const [state, now] = await Promise.all([
          read(b, "@diag/ServerState"),
          b.read({ nodeId: "ns=0;i=2258", attributeId: AttributeIds.Value }),
        ]);
        assert.equal(state.statusCode.value, StatusCodes.Good.value);
        assert.equal(now.statusCode.value, StatusCodes.Good.value);
        lastQuick = Date.now();
      }
      assert.ok(lastQuick < firstSettled, "the quick reads finish before any slow one");
      for (const dv of await Promise.all(slow)) assert.equal(dv.statusCode.value, StatusCodes.BadTimeout.value);
      // A UInt64 arrives as [high, low].
      const skipped = async () => (await readValue(b, "@diag/RequestsSkipped"))[1];
      await until(async () => (await skipped()) >= 3, "RequestsSkipped >= 3");
    });
  });
});

test("with the worker gone: DA items answer BadNotConnected, own nodes and cached folders still serve", async () => {
  const h = await harnessFor(["--allow-writes"]);
  await withSession(h.endpoint, async (s) => {
    const cached = await browseAll(s, id("Static"));
    h.child.kill("SIGUSR1");
    await until(() => /DA worker stopped/.test(h.output()), "the worker's end");
    assert.equal((await read(s, "Static.Double")).statusCode.value, StatusCodes.BadNotConnected.value);
    assert.equal((await writeValue(s, "Static.Double", DataType.Double, 1)).value, StatusCodes.BadNotConnected.value);
    const sub = await subscribe(s);
    await assert.rejects(monitor(sub, "Static.Double"), /BadNotConnected/);
    await monitor(sub, "@diag/PollCount");
    const again = await browseAll(s, id("Static"));
    assert.equal(again.status.value, StatusCodes.Good.value);
    assert.deepEqual(nodeIdsOf(again.references), nodeIdsOf(cached.references));
    await within(sub.terminate(), "the subscription to end");
  });
});

test("load tree: a full walk reaches every leaf once; a deep path translates to its leaf", async () => {
  const h = await harnessFor(["--source", "load", "--tags", "200"]);
  await withSession(h.endpoint, async (s) => {
    const rootName = (await read(s, "@root", AttributeIds.BrowseName)).value.value.name;
    const leaves = new Map();  // node id -> [times reached, path of names]
    let queue = [[id("@root"), []]];
    while (queue.length > 0) {
      const next = [];
      for (const [nodeId, names] of queue) {
        for (const r of (await browseAll(s, nodeId)).references) {
          const child = r.nodeId.toString();
          if (child === id("@diag") || child === id("@alias")) continue;
          const path = [...names, r.browseName.name];
          if (r.nodeClass === 2 /* Variable */) {
            const seen = leaves.get(child);
            leaves.set(child, [seen ? seen[0] + 1 : 1, path]);
          } else {
            next.push([child, path]);
          }
        }
      }
      queue = next;
    }
    assert.equal(leaves.size, 200);
    for (const [, [times]] of leaves) assert.equal(times, 1);
    const [leaf, [, deepest]] = [...leaves].reduce((a, b) => (b[1][1].length > a[1][1].length ? b : a));
    const result = await s.translateBrowsePath(browsePath("ns=0;i=85", [rootName, ...deepest]));
    assert.equal(result.statusCode.value, StatusCodes.Good.value);
    assert.equal(result.targets[0].targetId.toString(), leaf);
  });
});

test("a folder whose answer is over the client's response limit comes in pages that fit", async () => {
  // Two thousand tag folders under one controller, their ids up to 1,000
  // characters: some 3 MB of references, where node-opcua accepts responses
  // of 800,000 bytes.
  const h = await harnessFor(["--source", "load", "--tags", "2000", "--depth", "4", "--path-len", "1000"]);
  await withSession(h.endpoint, async (s) => {
    let folder = id("@root");
    for (let level = 0; level < 2; ++level) {
      const own = (await browseAll(s, folder)).references
        .filter((r) => ![id("@diag"), id("@alias")].includes(r.nodeId.toString()));
      assert.equal(own.length, 1);
      folder = own[0].nodeId.toString();
    }
    const listings = [];
    for (const max of [0, 1000]) {
      s.requestedMaxReferencesPerNode = max;
      const { status, references, pages } = await browseAll(s, folder);
      assert.equal(status.value, StatusCodes.Good.value);
      assert.ok(pages.length >= 4, `pages: ${pages}`);
      listings.push(nodeIdsOf(references));
    }
    assert.equal(listings[0].length, 2000);
    assert.equal(new Set(listings[0]).size, 2000);
    assert.deepEqual(listings[1], listings[0]);
  });
});

// The test DA server through the COM client: a simulated machine whose class
// registry names the test server's library with `args`.
async function comHarness(args) {
  const dir = fs.mkdtempSync(path.join(temp, "winsim-"));
  fs.writeFileSync(path.join(dir, "com-registry.ini"),
    "[{6A1C2F0E-5D3B-4C61-9E2A-0C0FFEE0DA01}]\nprogid = Korvo.TestDA.1\ncategories = DA2 DA3\n" +
    `inproc = ${process.env.TESTDA_LIB}\nargs = ${args}\n`);
  return harnessFor(["--source", "com", "--prog-id", "Korvo.TestDA.1", "--allow-writes"], { KORVO_WINSIM: dir });
}
const withCom = { skip: !process.env.TESTDA_LIB && "TESTDA_LIB not set" };

test("test DA server: paths, odd names, a long folder, writes", withCom, async () => {
  const h = await comHarness("tree=plant");
  await withSession(h.endpoint, async (s) => {
    const rootName = (await read(s, "@root", AttributeIds.BrowseName)).value.value.name;
    const pv = await s.translateBrowsePath(browsePath("ns=0;i=85", [rootName, "Plant", "Area1", "Pump1", "PV"]));
    assert.equal(pv.targets[0].targetId.toString(), id("Plant.Area1.Pump1.PV"));

    await browseAll(s, id("@root"));
    await browseAll(s, id("Plant"));
    const names = await browseAll(s, id("Plant.Names"));
    const byName = new Map(names.references.map((r) => [r.browseName.name, r.nodeId.toString()]));
    assert.equal(byName.get("a/b"), id("Plant.Names.a/b"));
    assert.equal(byName.get("path"), id("Plant/Names\\path"));
    const slash = await browseAll(s, id("Plant.Names.a/b"));
    assert.deepEqual(nodeIdsOf(slash.references), [id("Plant.Names.a/b.x.y")]);
    assert.equal(slash.references[0].browseName.name, "x.y");
    assert.equal(await readValue(s, "Plant.Names.a/b.x.y"), 1);
    assert.equal(await readValue(s, "Plant/Names\\path"), 8);

    s.requestedMaxReferencesPerNode = 100;
    const long = await browseAll(s, id("Plant.Folder600"));
    assert.ok(long.pages.every((n) => n <= 100));
    assert.equal(new Set(nodeIdsOf(long.references)).size, 600);

    assert.equal((await writeValue(s, "Plant.Area1.Pump1.SP", DataType.Double, 42.5)).value, StatusCodes.Good.value);
    assert.equal(await readValue(s, "Plant.Area1.Pump1.SP"), 42.5);
  });
});

test("test DA server, flat: the root lists the items and they read", withCom, async () => {
  const h = await comHarness("tree=flat");
  await withSession(h.endpoint, async (s) => {
    const leaves = (await browseAll(s, id("@root"))).references.filter((r) => r.nodeClass === 2);
    assert.ok(leaves.length > 10);
    const values = await s.read(leaves.slice(0, 5).map((r) => ({ nodeId: r.nodeId, attributeId: AttributeIds.Value })));
    for (const v of values) assert.equal(v.statusCode.isGood(), true, v.statusCode.toString());
  });
});

test("test DA server dies and restarts: an item follows with no client action", withCom, async () => {
  const h = await comHarness("tree=plant; die_after=30; restart_after_ms=1000");
  await withSession(h.endpoint, async (s) => {
    const sub = await subscribe(s);
    const pv = await monitor(sub, "Plant.Area1.Pump1.PV");
    const connected = await monitor(sub, "@diag/Connected");
    const died = () => pv.values.findIndex((dv) => dv.statusCode.value === StatusCodes.BadNotConnected.value);
    await until(() => died() >= 0, "BadNotConnected on the item");
    await until(() => pv.values.slice(died()).some((dv) => dv.statusCode.isGood()), "good values again");
    const flags = connected.values.map((dv) => dv.value.value);
    const down = flags.indexOf(false);
    assert.ok(down >= 0, "Connected went false");
    assert.ok(flags.indexOf(true, down) > down, "and true again");
    await within(sub.terminate(), "the subscription to end");
  });
});

// Last: ends the shared harness.
test("SIGTERM ends the harness with 0 after the worker stopped", async () => {
  harness.child.kill("SIGTERM");
  const code = await exited(harness.child);
  assert.equal(code, 0);
  assert.match(harness.output(), /DA worker stopped/);
});
