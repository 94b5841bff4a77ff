// A node-opcua client against a korvo bridge that runs under Wine over the
// test DA server (scripts/wintest): browse, read, write and subscribe
// through 127.0.0.1. Prints one line per step; exits 1 when a step fails.
//   node wine_client.js <endpoint> <namespace uri> [read]
// ("read": the read step only.)
"use strict";
const assert = require("node:assert/strict");
const {
  AttributeIds, BrowseDirection, ClientMonitoredItem, ClientSubscription, DataType, StatusCodes,
  TimestampsToReturn,
} = require("node-opcua-client");
const { withSession, until } = require("./demo");

const [endpoint, namespace, only] = process.argv.slice(2);

async function main() {
  await withSession(endpoint, async (s) => {
    const namespaces = await s.read({ nodeId: "ns=0;i=2255", attributeId: AttributeIds.Value });
    const ns = namespaces.value.value.indexOf(namespace);
    assert.ok(ns > 0, `namespace ${namespace} in ${namespaces.value.value}`);
    const id = (text) => `ns=${ns};s=${text}`;
    const failed = [];
    const step = async (name, fn) => {
      if (only && !name.startsWith(only)) return;
      try {
        await fn();
        console.log(`PASS ${name}`);
      } catch (e) {
        console.log(`FAIL ${name}: ${e.message}`);
        failed.push(name);
      }
    };
    const children = async (nodeId) => {
      const r = await s.browse({
        nodeId, browseDirection: BrowseDirection.Forward, referenceTypeId: "ns=0;i=33",
        includeSubtypes: true, nodeClassMask: 0, resultMask: 63,
      });
      assert.equal(r.statusCode, StatusCodes.Good);
      return r.references.map((ref) => ({ name: ref.browseName.name, nodeId: ref.nodeId.toString() }));
    };
    const value = async (text) => {
      const dv = await s.read({ nodeId: id(text), attributeId: AttributeIds.Value });
      assert.equal(dv.statusCode, StatusCodes.Good, `${text}: ${dv.statusCode}`);
      return dv.value.value;
    };

    await step("browse: the DA tree under the root", async () => {
      const root = await children(id("@root"));
      const plant = root.find((c) => c.name === "Plant");
      assert.ok(plant, `Plant among ${root.map((c) => c.name)}`);
      const areas = (await children(plant.nodeId)).map((c) => c.name);
      assert.ok(areas.includes("Area1") && areas.includes("Values"), `${areas}`);
    });
    await step("read: DA values through the COM client", async () => {
      assert.equal(await value("Plant.Values.I4"), 42);
      assert.equal(await value("Plant.Area1.Pump1.Name"), "pump");
      assert.equal(await value("@diag/Connected"), true);
    });
    let sub;
    const changes = [];
    await step("subscribe: a monitored DA item", async () => {
      sub = ClientSubscription.create(s, {
        requestedPublishingInterval: 100, requestedLifetimeCount: 600, requestedMaxKeepAliveCount: 20,
        maxNotificationsPerPublish: 100, publishingEnabled: true, priority: 1,
      });
      await new Promise((resolve) => sub.on("started", resolve));
      const item = ClientMonitoredItem.create(sub,
        { nodeId: id("Plant.Area1.Pump1.SP"), attributeId: AttributeIds.Value },
        { samplingInterval: 100, discardOldest: true, queueSize: 10 }, TimestampsToReturn.Both);
      item.on("changed", (dv) => changes.push(dv.value.value));
      // The first notification may still be waiting for the DA server's value.
      await until(() => changes.includes(50), "the item's value in a notification", 60000);
    });
    await step("write: a DA item, read back and notified", async () => {
      const status = await s.write({
        nodeId: id("Plant.Area1.Pump1.SP"), attributeId: AttributeIds.Value,
        value: { value: { dataType: DataType.Double, value: 61.5 } },
      });
      assert.equal(status, StatusCodes.Good);
      assert.equal(await value("Plant.Area1.Pump1.SP"), 61.5);
      if (sub) await until(() => changes.includes(61.5), "the written value's notification", 60000);
    });
    await step("write: a read-only DA item is refused", async () => {
      const status = await s.write({
        nodeId: id("Plant.Area1.Pump1.PV"), attributeId: AttributeIds.Value,
        value: { value: { dataType: DataType.Double, value: 1 } },
      });
      assert.notEqual(status, StatusCodes.Good);
    });
    if (sub) await sub.terminate();
    if (failed.length) process.exitCode = 1;
  });
}

main().catch((e) => {
  console.log(`FAIL session: ${e.message}`);
  process.exitCode = 1;
});
