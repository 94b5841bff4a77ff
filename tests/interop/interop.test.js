// Interoperability of korvo's OPC UA stack with an independent client
// (node-opcua-client), against opcua-demo-server on 127.0.0.1 with port 0.
// Run by CTest with DEMO_SERVER set to the server executable.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const net = require("node:net");
const {
  OPCUAClient, AttributeIds, TimestampsToReturn, DataType, StatusCodes, BrowseDirection,
  makeBrowsePath, ReadRequest,
} = require("node-opcua-client");
const { promisify } = require("node:util");
const { until } = require("./demo");

// A Read with a chosen TimestampsToReturn, which the client's read() does not offer.
function readWith(session, nodesToRead, timestampsToReturn) {
  const request = new ReadRequest({ nodesToRead, maxAge: 0, timestampsToReturn });
  return promisify(session.performMessageTransaction.bind(session))(request).then((r) => r.results);
}

let server;
let endpoint;
let ns;

function startServer(args) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.env.DEMO_SERVER, ["--port", "0", "--bind", "127.0.0.1", "--host", "127.0.0.1", ...args],
      { stdio: ["ignore", "pipe", "inherit"] });
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = /listening on (\d+)/.exec(out);
      if (m) resolve({ child, port: Number(m[1]) });
    });
    child.on("exit", (code) => reject(new Error(`demo server ended with ${code}`)));
  });
}

function client(options = {}) {
  return OPCUAClient.create({ endpointMustExist: false, connectionStrategy: { maxRetry: 0 }, ...options });
}

async function withSession(fn, options) {
  const c = client(options);
  await c.connect(endpoint);
  const session = await c.createSession();
  try {
    return await fn(session, c);
  } finally {
    await session.close().catch(() => {});
    await c.disconnect();
  }
}

before(async () => {
  assert.ok(process.env.DEMO_SERVER, "DEMO_SERVER must name opcua-demo-server");
  const started = await startServer(["--vars", "25"]);
  server = started.child;
  endpoint = `opc.tcp://127.0.0.1:${started.port}/`;
  await withSession(async (session) => {
    const uris = await session.readNamespaceArray();
    ns = uris.indexOf("urn:korvo:demo");
  });
  assert.ok(ns > 0);
});

after(() => {
  if (server) server.kill("SIGTERM");
});

test("GetEndpoints and FindServers without a session", async () => {
  const c = client();
  await c.connect(endpoint);
  const endpoints = await c.getEndpoints();
  assert.equal(endpoints.length, 1);
  assert.equal(endpoints[0].securityPolicyUri, "http://opcfoundation.org/UA/SecurityPolicy#None");
  assert.equal(endpoints[0].transportProfileUri, "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary");
  assert.deepEqual(endpoints[0].userIdentityTokens.map((t) => t.tokenType), [0]);  // anonymous only
  const servers = await c.findServers();
  assert.equal(servers.length, 1);
  assert.equal(servers[0].applicationUri, "urn:korvo:demo-server");
  assert.deepEqual(servers[0].discoveryUrls, [endpoint]);
  await c.disconnect();
});

test("browse of Objects and of the Demo folder with BrowseNext", async () => {
  await withSession(async (session) => {
    const objects = await session.browse("i=85");
    assert.equal(objects.statusCode.value, 0);
    const names = objects.references.map((r) => r.browseName.toString());
    assert.ok(names.includes("Server"));
    assert.ok(names.includes(`${ns}:Demo`));

    // A maximum of 2 references per node: the rest comes through BrowseNext.
    session.requestedMaxReferencesPerNode = 2;
    const first = await session.browse({ nodeId: `ns=${ns};s=Demo/Many`, browseDirection: BrowseDirection.Forward,
      referenceTypeId: "HierarchicalReferences", includeSubtypes: true, nodeClassMask: 0, resultMask: 63 });
    assert.equal(first.references.length, 2);
    assert.ok(first.continuationPoint && first.continuationPoint.length > 0);
    const seen = first.references.map((r) => r.nodeId.toString());
    let cp = first.continuationPoint;
    while (cp && cp.length > 0) {
      const next = await session.browseNext(cp, false);
      assert.equal(next.statusCode.value, 0);
      assert.ok(next.references.length <= 2);
      seen.push(...next.references.map((r) => r.nodeId.toString()));
      cp = next.continuationPoint;
    }
    assert.equal(seen.length, 25);
    assert.equal(new Set(seen).size, 25);

    // A released continuation point cannot be used again.
    const again = await session.browse({ nodeId: `ns=${ns};s=Demo/Many`, browseDirection: BrowseDirection.Forward,
      referenceTypeId: "HierarchicalReferences", includeSubtypes: true, nodeClassMask: 0, resultMask: 63 });
    await session.browseNext(again.continuationPoint, true);
    const stale = await session.browseNext(again.continuationPoint, false);
    assert.equal(stale.statusCode.value, StatusCodes.BadContinuationPointInvalid.value);
    session.requestedMaxReferencesPerNode = 0;
  });
});

test("reads of NamespaceArray, ServerStatus and the demo variables with every TimestampsToReturn", async () => {
  await withSession(async (session) => {
    const status = await session.read({ nodeId: "i=2256", attributeId: AttributeIds.Value });
    assert.equal(status.statusCode.value, 0);
    assert.equal(status.value.value.state, 0);  // Running
    assert.equal(status.value.value.buildInfo.productName, "korvo demo server");
    const state = await session.read({ nodeId: "i=2259", attributeId: AttributeIds.Value });
    assert.equal(state.value.value, 0);

    const cases = [
      [TimestampsToReturn.Source, true, false],
      [TimestampsToReturn.Server, false, true],
      [TimestampsToReturn.Both, true, true],
      [TimestampsToReturn.Neither, false, false],
    ];
    for (const [which, source, serverTs] of cases) {
      const values = await readWith(session, [
        { nodeId: `ns=${ns};s=Demo/Counter`, attributeId: AttributeIds.Value },
        { nodeId: `ns=${ns};s=Demo/Many/V3`, attributeId: AttributeIds.Value },
      ], which);
      for (const v of values) {
        assert.equal(v.statusCode.value, 0);
        assert.equal(v.sourceTimestamp !== null, source, `source timestamp with ${which}`);
        assert.equal(v.serverTimestamp !== null, serverTs, `server timestamp with ${which}`);
      }
      assert.equal(values[0].value.dataType, DataType.UInt32);
      assert.equal(values[1].value.dataType, DataType.Double);
    }
    const unknown = await session.read({ nodeId: `ns=${ns};s=Demo/Nope`, attributeId: AttributeIds.Value });
    assert.equal(unknown.statusCode.value, StatusCodes.BadNodeIdUnknown.value);
    const notAVariable = await session.read({ nodeId: "i=85", attributeId: AttributeIds.Value });
    assert.equal(notAVariable.statusCode.value, StatusCodes.BadAttributeIdInvalid.value);
  });
});

test("writes with the right and the wrong type", async () => {
  await withSession(async (session) => {
    const results = await session.write([
      { nodeId: `ns=${ns};s=Demo/Double`, attributeId: AttributeIds.Value,
        value: { value: { dataType: DataType.Double, value: 2.5 } } },
      { nodeId: `ns=${ns};s=Demo/String`, attributeId: AttributeIds.Value,
        value: { value: { dataType: DataType.String, value: "hello" } } },
      { nodeId: `ns=${ns};s=Demo/Double`, attributeId: AttributeIds.Value,
        value: { value: { dataType: DataType.String, value: "2.5" } } },
      { nodeId: `ns=${ns};s=Demo/Counter`, attributeId: AttributeIds.Value,
        value: { value: { dataType: DataType.UInt32, value: 1 } } },
    ]);
    assert.deepEqual(results.map((s) => s.value), [0, 0, StatusCodes.BadTypeMismatch.value,
      StatusCodes.BadNotWritable.value]);
    const back = await session.read([
      { nodeId: `ns=${ns};s=Demo/Double`, attributeId: AttributeIds.Value },
      { nodeId: `ns=${ns};s=Demo/String`, attributeId: AttributeIds.Value },
    ]);
    assert.equal(back[0].value.value, 2.5);
    assert.equal(back[1].value.value, "hello");
  });
});

test("TranslateBrowsePaths from Objects into the demo namespace", async () => {
  await withSession(async (session) => {
    const results = await session.translateBrowsePath([
      makeBrowsePath("i=85", `/${ns}:Demo.${ns}:Counter`),
      makeBrowsePath("i=85", "/Server.ServerStatus"),
      makeBrowsePath("i=85", `/${ns}:Demo/${ns}:Nothing`),
    ]);
    assert.equal(results[0].statusCode.value, 0);
    assert.equal(results[0].targets[0].targetId.toString(), `ns=${ns};s=Demo/Counter`);
    assert.equal(results[1].targets[0].targetId.toString(), "ns=0;i=2256");
    assert.equal(results[2].statusCode.value, StatusCodes.BadNoMatch.value);
  });
});

test("Call of the Reset method", async () => {
  await withSession(async (session) => {
    const counter = async () =>
      (await session.read({ nodeId: `ns=${ns};s=Demo/Counter`, attributeId: AttributeIds.Value })).value.value;
    // The counter counts tenths of a second since the start (or the last
    // reset). Once it is past 10, a reset shows as a count no larger than
    // the tenths since the call began, however slow the machine.
    await until(async () => (await counter()) > 10, "the counter past 10");
    const called = Date.now();
    const [ok, bad, elsewhere, nowhere] = await session.call([
      { objectId: `ns=${ns};s=Demo`, methodId: `ns=${ns};s=Demo/Reset`, inputArguments: [] },
      { objectId: `ns=${ns};s=Demo`, methodId: `ns=${ns};s=Demo/Nope`, inputArguments: [] },
      // Reset is no method of the Objects folder, and of no unknown node.
      { objectId: "i=85", methodId: `ns=${ns};s=Demo/Reset`, inputArguments: [] },
      { objectId: `ns=${ns};s=Nothing`, methodId: `ns=${ns};s=Demo/Reset`, inputArguments: [] },
    ]);
    assert.equal(ok.statusCode.value, 0);
    assert.equal(bad.statusCode.value, StatusCodes.BadMethodInvalid.value);
    assert.equal(elsewhere.statusCode.value, StatusCodes.BadMethodInvalid.value);
    assert.equal(nowhere.statusCode.value, StatusCodes.BadNodeIdUnknown.value);
    const after = await counter();
    const bound = (Date.now() - called) / 100 + 1;
    assert.ok(after <= bound, `counter ${after} after reset, at most ${bound}`);
  });
});

test("many concurrent sessions", async () => {
  const runs = [];
  for (let i = 0; i < 20; i++) {
    runs.push(withSession(async (session) => {
      const values = await session.read(Array.from({ length: 25 }, (_, k) => ({
        nodeId: `ns=${ns};s=Demo/Many/V${k}`, attributeId: AttributeIds.Value })));
      assert.equal(values.filter((v) => v.statusCode.value === 0).length, 25);
    }));
  }
  await Promise.all(runs);
});

// A client process that creates a session and then waits to be killed.
const abandoning = `
  const { OPCUAClient } = require("node-opcua-client");
  (async () => {
    const c = OPCUAClient.create({ endpointMustExist: false, connectionStrategy: { maxRetry: 0 },
      requestedSessionTimeout: 1000 });
    await c.connect(process.env.ENDPOINT);
    await c.createSession();
    console.log("ready");
    setInterval(() => {}, 1000);
  })();`;

test("a client that disconnects abruptly leaves the server serving and its session is reclaimed", async () => {
  const socket = net.connect(Number(new URL(endpoint.replace("opc.tcp", "http")).port), "127.0.0.1");
  await new Promise((resolve) => socket.on("connect", resolve));
  socket.write(Buffer.from("HELF\x40\x00\x00\x00", "latin1"));  // a Hello cut short
  socket.destroy();
  await withSession(async (observer) => {
    const read = async (id) =>
      (await observer.read({ nodeId: `i=${id}`, attributeId: AttributeIds.Value })).value.value;
    const current = await read(2277);   // CurrentSessionCount
    const timeouts = await read(2281);  // SessionTimeoutCount
    const child = spawn(process.execPath, ["-e", abandoning],
      { cwd: __dirname, env: { ...process.env, ENDPOINT: endpoint }, stdio: ["ignore", "pipe", "inherit"] });
    await new Promise((resolve, reject) => {
      child.stdout.on("data", (d) => { if (/ready/.test(d)) resolve(); });
      child.on("exit", (code) => reject(new Error(`the abandoning client ended with ${code}`)));
    });
    assert.equal(await read(2277), current + 1);
    // Killed: no CloseSession, no CloseSecureChannel.
    child.kill("SIGKILL");
    // The session's time-out is revised up to 10 s; then it is reclaimed.
    await until(async () => (await read(2277)) === current, "the abandoned session's time-out");
    assert.equal(await read(2281), timeouts + 1);
    const v = await observer.read({ nodeId: "i=2258", attributeId: AttributeIds.Value });
    assert.equal(v.statusCode.value, 0);
  });
});

test("an idle session times out", async () => {
  await withSession(async (observer) => {
    const timeouts = async () =>
      (await observer.read({ nodeId: "i=2281", attributeId: AttributeIds.Value })).value.value;  // SessionTimeoutCount
    const before = await timeouts();
    const c = client({ requestedSessionTimeout: 1000 });
    await c.connect(endpoint);
    const session = await c.createSession();
    // The server revises time-outs to at least 10 s.
    assert.ok(session.timeout >= 10000);
    await new Promise((resolve) => setTimeout(resolve, session.timeout));
    await until(async () => (await timeouts()) >= before + 1, "the session's time-out");
    assert.equal(await timeouts(), before + 1);
    await c.disconnect();
  });
});
