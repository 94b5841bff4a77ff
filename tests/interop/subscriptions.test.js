// Subscriptions and monitored items of korvo's OPC UA stack with an
// independent client (node-opcua-client), against opcua-demo-server.
// Run by CTest with DEMO_SERVER set to the server executable.
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { promisify } = require("node:util");
const {
  AttributeIds, TimestampsToReturn, DataType, StatusCodes, ClientSubscription, ClientMonitoredItem,
  ClientMonitoredItemGroup, DataChangeFilter, DataChangeTrigger, DeadbandType, MonitoringMode,
  CreateSubscriptionRequest, CreateMonitoredItemsRequest, PublishRequest, RepublishRequest,
  ModifySubscriptionRequest,
} = require("node-opcua-client");
const { startServer, withSession, until } = require("./demo");

let server;
let endpoint;
let ns;

before(async () => {
  assert.ok(process.env.DEMO_SERVER, "DEMO_SERVER must name opcua-demo-server");
  ({ child: server, endpoint } = await startServer(["--vars", "25"]));
  await withSession(endpoint, async (session) => {
    ns = (await session.readNamespaceArray()).indexOf("urn:korvo:demo");
  });
  assert.ok(ns > 0);
});

after(() => {
  if (server) server.kill("SIGTERM");
});

const node = (name) => `ns=${ns};s=Demo/${name}`;

async function subscribe(session, options = {}) {
  const sub = ClientSubscription.create(session, {
    requestedPublishingInterval: 100, requestedMaxKeepAliveCount: 10, requestedLifetimeCount: 100,
    publishingEnabled: true, ...options,
  });
  await new Promise((resolve, reject) => {
    sub.once("started", resolve);
    sub.once("internal_error", reject);
  });
  return sub;
}

async function monitor(sub, nodeId, parameters = {}, mode) {
  const item = ClientMonitoredItem.create(sub, { nodeId, attributeId: AttributeIds.Value },
    { samplingInterval: 100, queueSize: 10, discardOldest: true, ...parameters },
    TimestampsToReturn.Both, mode);
  await new Promise((resolve, reject) => {
    item.once("initialized", resolve);
    item.once("err", (message) => reject(new Error(message)));
  });
  return item;
}

// Records what a subscription receives, by client handle, straight from the
// notification messages.
function record(sub) {
  const r = { byHandle: new Map(), messages: [], keepAlives: 0 };
  sub.on("raw_notification", (message) => {
    const batch = [];
    for (const data of message.notificationData || []) {
      for (const n of data.monitoredItems || []) {
        if (!r.byHandle.has(n.clientHandle)) r.byHandle.set(n.clientHandle, []);
        r.byHandle.get(n.clientHandle).push(n.value);
        batch.push(n);
      }
    }
    if (batch.length > 0) r.messages.push(batch);
  });
  sub.on("keepalive", () => r.keepAlives++);
  r.dataValues = (item) => r.byHandle.get(item.monitoringParameters.clientHandle) || [];
  r.values = (item) => r.dataValues(item).map((dv) => dv.value.value);
  r.last = (item) => r.values(item).at(-1);
  return r;
}

function write(session, name, value) {
  return session.write({ nodeId: node(name), attributeId: AttributeIds.Value,
    value: { value: { dataType: DataType.Double, value } } });
}

async function monitoredItemsAtTheManager(session) {
  return (await session.read({ nodeId: node("MonitoredItems"), attributeId: AttributeIds.Value })).value.value;
}

// Sends a request as it is and returns the response (a ServiceFault rejects).
function raw(session, request) {
  return promisify(session.performMessageTransaction.bind(session))(request);
}

function increasing(values) {
  return values.every((v, i) => i === 0 || v > values[i - 1]);
}

test("values of Counter and the Many folder arrive in order under their client handles", async () => {
  await withSession(endpoint, async (session) => {
    const sub = await subscribe(session);
    const seen = record(sub);
    const counter = await monitor(sub, node("Counter"));
    const many = [];
    for (let i = 0; i < 25; i++) many.push(await monitor(sub, node(`Many/V${i}`)));
    await until(() => seen.values(counter).length >= 5 && many.every((m) => seen.values(m).length >= 3),
      "counter and folder values");
    assert.ok(increasing(seen.values(counter)), `counter ${seen.values(counter)}`);
    for (const [i, m] of many.entries()) {
      const values = seen.values(m);
      assert.ok(increasing(values), `V${i}: ${values}`);
      assert.ok(values.every((v) => Number.isInteger(v - i) && v >= i), `V${i}: ${values}`);
    }
    // The folder's variables change together (V{i} = i + seconds), in one
    // batch per second, and a batch is never split between messages. So in
    // one message every item that carries values of those batches ends with
    // the same second (the newest batch before the message), which a
    // mixed-up client handle would break. How many batches one message holds
    // depends on the machine's speed and on when each item was created, so
    // only the newest is compared. Initial values (each item's first) come
    // from the item's own creation and are left out.
    const handles = new Map(many.map((m, i) => [m.monitoringParameters.clientHandle, i]));
    const initial = new Set();
    for (const batch of seen.messages) {
      const newest = new Map();
      for (const n of batch.filter((n) => handles.has(n.clientHandle))) {
        if (!initial.has(n.clientHandle)) {
          initial.add(n.clientHandle);
          continue;
        }
        newest.set(n.clientHandle, n.value.value.value - handles.get(n.clientHandle));
      }
      const distinct = new Set(newest.values());
      assert.ok(distinct.size <= 1, `one message ending with seconds ${[...distinct]}`);
    }
    await sub.terminate();
  });
});

test("keep-alives come while nothing changes", async () => {
  await withSession(endpoint, async (session) => {
    const sub = await subscribe(session, { requestedMaxKeepAliveCount: 3 });
    const seen = record(sub);
    const item = await monitor(sub, node("String"));
    await until(() => seen.keepAlives >= 3, "three keep-alives");
    assert.equal(seen.values(item).length, 1);  // the initial value only
    await sub.terminate();
  });
});

test("an absolute deadband drops the changes within it", async () => {
  await withSession(endpoint, async (session) => {
    const sub = await subscribe(session);
    const seen = record(sub);
    const filtered = await monitor(sub, node("Double"), {
      filter: new DataChangeFilter({ trigger: DataChangeTrigger.StatusValue,
        deadbandType: DeadbandType.Absolute, deadbandValue: 0.5 }) });
    const plain = await monitor(sub, node("Double"));
    await until(() => seen.values(filtered).length === 1 && seen.values(plain).length === 1, "initial values");
    for (const v of [1000, 1000.2, 1000.4, 1001]) await write(session, "Double", v);
    await until(() => seen.last(filtered) === 1001 && seen.last(plain) === 1001, "the last write");
    assert.deepEqual(seen.values(filtered).slice(1), [1000, 1001]);
    assert.deepEqual(seen.values(plain).slice(1), [1000, 1000.2, 1000.4, 1001]);
    await sub.terminate();
  });
});

test("queue size 1 and 10, and both discard policies", async () => {
  await withSession(endpoint, async (session) => {
    const sub = await subscribe(session);
    const seen = record(sub);
    const one = await monitor(sub, node("Double"), { queueSize: 1 });
    const ten = await monitor(sub, node("Double"), { queueSize: 10 });
    const oldestOut = await monitor(sub, node("Double"), { queueSize: 3, discardOldest: true });
    const newestOut = await monitor(sub, node("Double"), { queueSize: 3, discardOldest: false });
    const items = [one, ten, oldestOut, newestOut];
    await until(() => items.every((m) => seen.values(m).length === 1), "initial values");
    // With publishing off the five writes pile up in the queues.
    await sub.setPublishingMode(false);
    for (const v of [2001, 2002, 2003, 2004, 2005]) await write(session, "Double", v);
    await sub.setPublishingMode(true);
    await until(() => items.every((m) => seen.last(m) === 2005), "the queued values");
    assert.deepEqual(seen.values(one).slice(1), [2005]);
    assert.deepEqual(seen.values(ten).slice(1), [2001, 2002, 2003, 2004, 2005]);
    assert.deepEqual(seen.values(oldestOut).slice(1), [2003, 2004, 2005]);
    assert.deepEqual(seen.values(newestOut).slice(1), [2001, 2002, 2005]);
    // The overflow bit marks where values were lost.
    const overflow = (dv) => (dv.statusCode.value & 0x480) === 0x480;
    assert.deepEqual(seen.dataValues(oldestOut).slice(1).map(overflow), [true, false, false]);
    assert.deepEqual(seen.dataValues(newestOut).slice(1).map(overflow), [false, false, true]);
    await sub.terminate();
  });
});

test("Disabled items report nothing until switched to Reporting", async () => {
  await withSession(endpoint, async (session) => {
    const sub = await subscribe(session);
    const seen = record(sub);
    const reporting = await monitor(sub, node("Double"));
    const disabled = await monitor(sub, node("Double"), {}, MonitoringMode.Disabled);
    await write(session, "Double", 3001);
    await until(() => seen.last(reporting) === 3001, "the reporting item's value");
    assert.deepEqual(seen.values(disabled), []);
    assert.equal((await disabled.setMonitoringMode(MonitoringMode.Reporting)).value, 0);
    await until(() => seen.values(disabled).length > 0, "the newest value after Reporting");
    assert.deepEqual(seen.values(disabled), [3001]);
    await write(session, "Double", 3002);
    await until(() => seen.last(reporting) === 3002 && seen.last(disabled) === 3002, "both items");
    await sub.terminate();
  });
});

test("modify of the publishing and sampling intervals", async () => {
  await withSession(endpoint, async (session) => {
    const sub = await subscribe(session);
    const seen = record(sub);
    const counter = await monitor(sub, node("Counter"));
    const time = await monitor(sub, "i=2258", { samplingInterval: -1 });  // CurrentTime, sampled by the stack
    assert.equal(time.result.revisedSamplingInterval, 100);  // -1: the publishing interval
    const modified = await sub.modify({ requestedPublishingInterval: 300 });
    assert.equal(modified.revisedPublishingInterval, 300);
    const a = await counter.modify({ samplingInterval: 250, queueSize: 10 });
    assert.equal(a.statusCode.value, 0);
    assert.equal(a.revisedSamplingInterval, 250);
    const b = await time.modify({ samplingInterval: 500, queueSize: 1 });
    assert.equal(b.revisedSamplingInterval, 500);
    const [counted, timed] = [seen.values(counter).length, seen.values(time).length];
    await until(() => seen.values(counter).length >= counted + 3 && seen.values(time).length >= timed + 2,
      "values after the modify");
    assert.ok(increasing(seen.values(counter)));
    await sub.terminate();
  });
});

test("republish after a lost Publish response", async () => {
  await withSession(endpoint, async (session) => {
    const created = await raw(session, new CreateSubscriptionRequest({ requestedPublishingInterval: 100,
      requestedMaxKeepAliveCount: 10, requestedLifetimeCount: 100, publishingEnabled: true }));
    const subscriptionId = created.subscriptionId;
    await raw(session, new CreateMonitoredItemsRequest({ subscriptionId, timestampsToReturn: TimestampsToReturn.Both,
      itemsToCreate: [{ itemToMonitor: { nodeId: node("Double"), attributeId: AttributeIds.Value },
        monitoringMode: MonitoringMode.Reporting,
        requestedParameters: { clientHandle: 77, samplingInterval: 100, queueSize: 1, discardOldest: true } }] }));
    // This response is "lost": never acknowledged.
    const lost = await raw(session, new PublishRequest({ subscriptionAcknowledgements: [] }));
    const message = lost.notificationMessage;
    assert.equal(message.notificationData[0].monitoredItems[0].clientHandle, 77);
    const again = await raw(session, new RepublishRequest({ subscriptionId,
      retransmitSequenceNumber: message.sequenceNumber }));
    assert.equal(again.notificationMessage.sequenceNumber, message.sequenceNumber);
    assert.deepEqual(again.notificationMessage.notificationData[0].monitoredItems[0].value.value.value,
      message.notificationData[0].monitoredItems[0].value.value.value);
    // Once acknowledged it is gone.
    const next = await raw(session, new PublishRequest({
      subscriptionAcknowledgements: [{ subscriptionId, sequenceNumber: message.sequenceNumber }] }));
    assert.deepEqual(next.results.map((s) => s.value), [0]);
    await assert.rejects(raw(session, new RepublishRequest({ subscriptionId,
      retransmitSequenceNumber: message.sequenceNumber })), /BadMessageNotAvailable/);
  });
});

// CurrentSubscriptionCount and CumulatedSubscriptionCount of the server's
// diagnostics summary.
async function subscriptionCounts(session) {
  const values = await session.read([2285, 2286].map((i) => ({ nodeId: `i=${i}`, attributeId: AttributeIds.Value })));
  return values.map((v) => v.value.value);
}

test("deleting a subscription ends its items at the node manager", async () => {
  await withSession(endpoint, async (session) => {
    const before = await monitoredItemsAtTheManager(session);
    const [current, cumulated] = await subscriptionCounts(session);
    const sub = await subscribe(session);
    await monitor(sub, node("Counter"));
    await monitor(sub, node("Double"));
    await monitor(sub, node("Many/V1"));
    assert.equal(await monitoredItemsAtTheManager(session), before + 3);
    assert.deepEqual(await subscriptionCounts(session), [current + 1, cumulated + 1]);
    const id = sub.subscriptionId;
    await sub.terminate();
    assert.equal(await monitoredItemsAtTheManager(session), before);
    assert.deepEqual(await subscriptionCounts(session), [current, cumulated + 1]);
    await assert.rejects(raw(session, new ModifySubscriptionRequest({ subscriptionId: id,
      requestedPublishingInterval: 100, requestedLifetimeCount: 100, requestedMaxKeepAliveCount: 10 })),
    /BadSubscriptionIdInvalid/);
  });
});

test("a session that closes with subscriptions open ends their items", async () => {
  await withSession(endpoint, async (observer) => {
    const before = await monitoredItemsAtTheManager(observer);
    await withSession(endpoint, async (session) => {
      for (let s = 0; s < 2; s++) {
        const sub = await subscribe(session);
        await monitor(sub, node("Counter"));
        await monitor(sub, node("Many/V2"));
      }
      assert.equal(await monitoredItemsAtTheManager(observer), before + 4);
    });  // closes the session with its subscriptions open
    assert.equal(await monitoredItemsAtTheManager(observer), before);
  });
});

test("values pushed at 100,000 changes per second reach the clients", async () => {
  const pushed = await startServer(["--vars", "1000", "--push", "100000"]);
  try {
    const receive = () => withSession(pushed.endpoint, async (session) => {
      const sub = await subscribe(session);
      const seen = record(sub);
      const group = ClientMonitoredItemGroup.create(sub,
        Array.from({ length: 1000 }, (_, i) => ({ nodeId: `ns=${ns};s=Demo/Many/V${i}`, attributeId: AttributeIds.Value })),
        { samplingInterval: 0, queueSize: 1, discardOldest: true }, TimestampsToReturn.Both);
      await new Promise((resolve, reject) => {
        group.once("initialized", resolve);
        group.once("err", (message) => reject(new Error(message)));
      });
      const items = group.monitoredItems;
      await until(() => items.every((m) => seen.values(m).length >= 3), "pushed values on every item");
      for (const [i, m] of items.entries()) {
        const values = seen.values(m);
        assert.ok(increasing(values), `V${i}: ${values}`);
        assert.ok(values.every((v) => Number.isInteger(v - i)), `V${i}: ${values}`);
      }
      await sub.terminate();
    });
    await Promise.all([receive(), receive()]);
  } finally {
    pushed.child.kill("SIGTERM");
  }
});

test("the diagnostics arrays show the session and its subscription to an independent decoder", async () => {
  await withSession(endpoint, async (session) => {
    const sub = await subscribe(session);
    await monitor(sub, node("Counter"));
    await monitor(sub, node("Many/V1"));
    const [sessions, subscriptions] = await session.read([
      { nodeId: "i=3707", attributeId: AttributeIds.Value },  // SessionDiagnosticsArray
      { nodeId: "i=2290", attributeId: AttributeIds.Value },  // SubscriptionDiagnosticsArray
    ]);
    assert.equal(sessions.statusCode.value, 0);
    const own = sessions.value.value.find((s) => s.sessionId.toString() === session.sessionId.toString());
    assert.ok(own, "the reading session is listed");
    assert.equal(own.currentSubscriptionsCount, 1);
    assert.equal(own.currentMonitoredItemsCount, 2);
    assert.ok(own.totalRequestCount.totalCount >= 3);
    const mine = subscriptions.value.value.find((s) => s.subscriptionId === sub.subscriptionId);
    assert.ok(mine, "the subscription is listed");
    assert.equal(mine.sessionId.toString(), session.sessionId.toString());
    assert.equal(mine.monitoredItemCount, 2);
    assert.equal(mine.publishingInterval, 100);
    await sub.terminate();
  });
});
