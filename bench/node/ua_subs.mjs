// Subscription load benchmark: opcua-demo-server against a node-opcua server
// with the same variables, both started here side by side. Run through
// bench/ua-subs (which finds the Release build); by hand:
//
//   node bench/node/ua_subs.mjs --demo build/release/opcua/demo/opcua-demo-server
//     [--items 100000] [--subscriptions 10] [--clients 5] [--queue 10]
//     [--duration 20] [--warmup 5] [--servers korvo,node-opcua]
//
// Each server holds --items Double variables "Demo/Many/V{i}", every one
// changing once a second: the demo server hands them to its subscription
// cache in one batch a second from a thread of its own; the node-opcua server
// sets them through its own API (setValueFromSource) from a one-second timer.
// Client processes (node-opcua-client) create --subscriptions subscriptions at
// a 1,000 ms publishing interval with the items spread evenly over them
// (queue size --queue, so no queue overflows at one change a second). Per
// server the run reports notifications delivered per second, notifications
// lost (a value that skipped a step), the server's CPU seconds per million
// notifications (utime+stime from /proc/<pid>/stat over the measured window)
// and the server's resident memory per monitored item (VmRSS after the
// items were created less VmRSS before the clients connected).
//
// The same file is also the client process ("client" role) and the
// node-opcua server process ("node-server" role).
import os from "node:os";
import { fileURLToPath } from "node:url";

import { connectClient, cpuSeconds, forkClients, freePort, measureWindow, options, residentBytes,
         runFolder, serveLoadClient, sleep, startNodeOpcuaServer, startServer } from "./load_util.mjs";

const self = fileURLToPath(import.meta.url);

// ---------------------------------------------------------------- node-opcua server
async function nodeServer(argv) {
  const o = options(argv, { port: 0, items: 100000, pki: "" });
  const { DataType } = await import("node-opcua-client");
  // V{i} = i + whole seconds since start, as the demo server feeds them.
  const started = Date.now();
  const { variables } = await startNodeOpcuaServer({
    port: o.port, vars: o.items, pki: o.pki,
    limits: { maxMonitoredItems: 10 * o.items, maxMonitoredItemsPerSubscription: o.items },
  });
  let second = -1;
  const update = () => {
    const now = Math.floor((Date.now() - started) / 1000);
    if (now !== second) {
      second = now;
      for (let i = 0; i < variables.length; ++i) {
        variables[i].setValueFromSource({ dataType: DataType.Double, value: i + now });
      }
    }
    setTimeout(update, 1000 - ((Date.now() - started) % 1000) + 5);
  };
  update();
}

// ---------------------------------------------------------------- client
async function client(argv) {
  const o = options(argv, { url: "", items: 100000, subscriptions: 10, first: 0, step: 1,
                            queue: 10, pki: "" });
  const { ClientSubscription, NodeId, AttributeIds, TimestampsToReturn } =
      await import("node-opcua-client");
  const { session, ns } = await connectClient(o.url, o.pki);

  let created = 0;
  const fresh = () => ({ received: 0, lost: 0, backwards: 0 });
  let counting = () => null;  // set once every item is created
  const last = new Float64Array(o.items).fill(NaN);
  const perSubscription = Math.ceil(o.items / o.subscriptions);
  const subscriptions = [];
  for (let s = o.first; s < o.subscriptions; s += o.step) {
    const subscription = await ClientSubscription.create(session, {
      requestedPublishingInterval: 1000,
      requestedLifetimeCount: 600,
      requestedMaxKeepAliveCount: 10,
      maxNotificationsPerPublish: 0,
      publishingEnabled: true,
      priority: 1,
    });
    subscriptions.push(subscription);
    const begin = s * perSubscription;
    const end = Math.min(o.items, begin + perSubscription);
    // Created in calls of 1,000 items, within any server's per-call limit.
    for (let first = begin; first < end; first += 1000) {
      const items = [];
      for (let i = first; i < Math.min(end, first + 1000); ++i) {
        items.push({ nodeId: new NodeId(NodeId.NodeIdType.STRING, `Demo/Many/V${i}`, ns),
                     attributeId: AttributeIds.Value });
      }
      const group = await subscription.monitorItems(
          items, { samplingInterval: 0, queueSize: o.queue, discardOldest: true },
          TimestampsToReturn.Both);
      for (const item of group.monitoredItems) {
        if (item.statusCode.isGood()) ++created;
      }
      group.on("changed", (item, dataValue, index) => {
        const i = first + index;
        const v = dataValue.value.value;
        const counts = counting();
        if (counts) {
          ++counts.received;
          // Values step by one a second: a larger step is a lost
          // notification, a step back a wrong one.
          if (!Number.isNaN(last[i])) {
            if (v > last[i] + 1) counts.lost += v - last[i] - 1;
            else if (v <= last[i]) ++counts.backwards;
          }
        }
        last[i] = v;
      });
    }
  }

  ({ counting } = serveLoadClient({
    fresh, ready: { created },
    close: async () => {
      for (const s of subscriptions) await s.terminate();
      await session.close();
    },
  }));
}

// ---------------------------------------------------------------- orchestrator
async function phase(server, o) {
  const rssBefore = residentBytes(server.pid);
  const clients = forkClients(self, o.clients, (k) => [
    "client", "--url", server.url, "--items", String(o.items), "--subscriptions",
    String(o.subscriptions), "--first", String(k), "--step", String(o.clients), "--queue",
    String(o.queue), "--pki", o.pki
  ], "ua_subs");
  let rssAfter = NaN;
  const { ready, results, seconds, figures } = await measureWindow(clients, {
    warmup: o.warmup, duration: o.duration, start: null,
    begin: () => {
      rssAfter = residentBytes(server.pid);
      const cpu0 = cpuSeconds(server.pid);
      return () => ({ cpu: cpuSeconds(server.pid) - cpu0 });
    },
  });
  const created = ready.reduce((s, r) => s + r.created, 0);
  const { cpu } = figures;
  const received = results.reduce((s, r) => s + r.received, 0);
  return {
    server: server.name,
    perSecond: received / seconds,
    lost: results.reduce((s, r) => s + r.lost, 0),
    backwards: results.reduce((s, r) => s + r.backwards, 0),
    cpuPerMillion: received ? (cpu * 1e6) / received : NaN,
    serverCores: cpu / seconds,
    bytesPerItem: (rssAfter - rssBefore) / created,
    received,
    created,
  };
}

function show(r) {
  console.log(`${r.server.padEnd(10)} ${r.perSecond.toFixed(0).padStart(8)} notifications/s ` +
              `lost ${r.lost}${r.backwards ? ` WRONG ORDER ${r.backwards}` : ""}  ` +
              `${r.cpuPerMillion.toFixed(2)} CPU s per million  server ${r.serverCores.toFixed(2)} cores  ` +
              `${r.bytesPerItem.toFixed(0)} B resident per item  (${r.created} items, ${r.received} received)`);
}

async function orchestrate(argv) {
  const o = options(argv, { demo: "", items: 100000, subscriptions: 10, clients: 5, queue: 10,
                            duration: 20, warmup: 5, servers: "korvo,node-opcua", pki: "" });
  if (!o.demo) {
    console.error("ua_subs: --demo <path of opcua-demo-server> is required");
    process.exit(2);
  }
  const { pki, servers, stop } = runFolder("ua-subs");
  o.pki = pki;
  const wanted = o.servers.split(",");
  try {
    console.log(`ua_subs: ${o.items} monitored items over ${o.subscriptions} subscriptions ` +
                `(${o.clients} client processes), 1,000 ms publishing, every value changing ` +
                `every second; ${o.duration} s measured after ${o.warmup} s; ` +
                `${os.cpus().length} CPUs (${os.cpus()[0].model})`);
    const results = {};
    // One server at a time, so that neither pays for the other's feeding.
    for (const name of wanted) {
      const server = name === "korvo"
          ? await startServer("korvo", o.demo, ["--port", "0", "--bind", "127.0.0.1",
                                                "--host", "127.0.0.1", "--vars", String(o.items)])
          : await startServer("node-opcua", process.execPath,
                              [self, "node-server", "--port", String(await freePort()),
                               "--items", String(o.items), "--pki", o.pki]);
      servers.push(server);
      await sleep(2000);  // settle after start-up
      results[name] = await phase(server, o);
      show(results[name]);
      server.child.kill("SIGTERM");
      servers.pop();
    }
    if (results["korvo"] && results["node-opcua"]) {
      console.log(`node-opcua / korvo server CPU per notification: ` +
                  `${(results["node-opcua"].cpuPerMillion / results["korvo"].cpuPerMillion).toFixed(1)}x ` +
                  `(goal >= 20x)`);
    }
  } finally {
    stop();
  }
  process.exit(0);
}

const role = process.argv[2];
if (role === "client") await client(process.argv.slice(3));
else if (role === "node-server") await nodeServer(process.argv.slice(3));
else await orchestrate(process.argv.slice(2));
