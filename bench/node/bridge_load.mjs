// The whole bridge under load: `korvo run --sim --sim-tags N` (the generated
// DA tree behind the worker, the node manager and the stack) next to the
// stack alone (opcua-demo-server --vars N) and a node-opcua server with N
// variables. Run through bench/bridge-load (which finds the Release build);
// by hand:
//
//   node bench/node/bridge_load.mjs --korvo build/release/korvo
//     --demo build/release/opcua/demo/opcua-demo-server
//     [--tags 100000] [--subscriptions 10] [--duration 10] [--settle 30]
//     [--servers korvo,demo,node-opcua] [--probe COMMAND]
//
// --probe runs COMMAND with the server's pid and the stage's name
// (listening, ready, browsed, subscribed) just before each resident memory
// figure is taken, and waits for it: a way to look at the allocator then
// (e.g. glibc's malloc_info through gdb) without changing the figures.
//
// Per server, one client process (node-opcua-client, security None):
//   1. spawn to the listening line; for korvo also a second start with the
//      default two endpoint profiles and a fresh pki folder (certificate
//      creation included), on which the client makes its own certificate
//      with a first connection, so that no later figure counts it;
//   2. korvo only: spawn to the DA side being ready (@diag/Connected true),
//      and to the client's session being up;
//   3. korvo only: a browse of the whole tree from the root folder, as a
//      client does before subscribing (it also fills the browse cache);
//   4. all leaves subscribed in --subscriptions subscriptions (1,000 ms
//      publishing and sampling) until every initial value has arrived, then
//      the notifications per second over --duration seconds;
//   5. resident memory --settle seconds after the subscriptions, less the
//      resident memory right after the listening line, per subscribed item,
//      split by stage: the DA side being ready (for korvo the simulated
//      server's own tree, which lives in its process), the browse (the
//      browse cache) and the subscriptions;
//   6. SIGINT (SIGTERM for the node-opcua server) to the process's exit,
//      and for korvo to its "DA worker stopped" line.
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

import { browseComplete, connectClient, freePort, options, residentBytes, sleep } from "./load_util.mjs";

const kBridgeNamespace = "urn:korvo:bench:bridge";
const here = path.dirname(fileURLToPath(import.meta.url));

// Log lines whose first arrival is timed (korvo's stop).
const kMarks = { signal: /(Ctrl-C|SIGTERM) received, shutting down/, workerStopped: /DA worker stopped/ };

// Spawns a server and resolves at the first stdout line matching `ready`
// (its first group is the port): { child, pid, port, startMs }.
function spawnUntil(name, command, args, ready, cwd) {
  const begin = performance.now();
  const child = spawn(command, args, { cwd, stdio: ["ignore", "pipe", "inherit"],
                                       env: { ...process.env, NO_COLOR: "1" } });
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error(`${name} did not start`)), 300000);
    child.once("exit", (code) => reject(new Error(`${name} exited with ${code}`)));
    lines.on("line", (line) => {
      const m = ready.exec(line);
      if (m) {
        clearTimeout(timer);
        lines.removeAllListeners("line");
        // Keep draining the log; the instants of the stop's lines are kept.
        const marks = {};
        lines.on("line", (l) => {
          for (const [key, re] of Object.entries(kMarks)) {
            if (re.test(l) && marks[key] === undefined) marks[key] = performance.now();
          }
        });
        resolve({ name, child, pid: child.pid, port: Number(m[1]), marks,
                  startMs: performance.now() - begin });
      }
    });
  });
}

function stopMs(child, signal) {
  const begin = performance.now();
  return new Promise((resolve) => {
    child.removeAllListeners("exit");
    child.once("exit", () => resolve(performance.now() - begin));
    child.kill(signal);
  });
}

function korvoDir(o, profiles) {
  const dir = mkdtempSync(path.join(os.tmpdir(), "bridge-load-"));
  writeFileSync(path.join(dir, "korvo.toml"), `
[log]
dir = "logs"

[ua]
bind = "127.0.0.1"
host = "127.0.0.1"
port = 0
anonymous = true
namespace_uri = "${kBridgeNamespace}"
max_monitored_items_per_sub = ${o.tags}
max_monitored_items_per_call = ${o.tags}
${profiles ? `security = ${profiles}` : ""}
`);
  return dir;
}

const korvoReady = /OPC UA server listening on 127\.0\.0\.1:(\d+) /;

async function startKorvo(o, profiles) {
  const dir = korvoDir(o, profiles);
  const server = await spawnUntil("korvo", o.korvo,
    ["run", "--sim", "--sim-tags", String(o.tags)], korvoReady, dir);
  return { ...server, dir, begin: performance.now() - server.startMs };
}

// Every variable below `root`, browsed breadth first in calls of up to
// `batch` nodes, following continuation points. Folders named in `skip`
// are not entered.
async function browseTree(session, root, batch, skip) {
  const { BrowseDirection, NodeClass } = await import("node-opcua-client");
  const leaves = [];
  let folders = 0;
  let calls = 0;
  let level = [root];
  while (level.length) {
    const next = [];
    for (let at = 0; at < level.length; at += batch) {
      const part = level.slice(at, at + batch).map((nodeId) => ({
        nodeId, browseDirection: BrowseDirection.Forward, includeSubtypes: true,
        nodeClassMask: 0, resultMask: 63,
      }));
      for (const r of await browseComplete(session, part, () => ++calls)) {
        for (const ref of r.references) {
          if (!ref.isForward) continue;
          if (ref.nodeClass === NodeClass.Variable) {
            leaves.push(ref.nodeId);
          } else if (ref.nodeClass === NodeClass.Object && !skip.includes(ref.nodeId.value)) {
            next.push(ref.nodeId);
            ++folders;
          }
        }
      }
    }
    level = next;
  }
  return { leaves, folders, calls };
}

// Subscribes every node in `subscriptions` subscriptions; resolves once each
// item has sent its initial value. Returns a counter of notifications.
async function subscribeAll(session, nodeIds, subscriptions) {
  const { ClientSubscription, AttributeIds, TimestampsToReturn } = await import("node-opcua-client");
  const seen = new Uint8Array(nodeIds.length);
  let initial = 0;
  const counter = { notifications: 0 };
  let done;
  const allIn = new Promise((resolve) => { done = resolve; });
  const per = Math.ceil(nodeIds.length / subscriptions);
  const created = [];
  for (let s = 0; s < subscriptions; ++s) {
    const sub = ClientSubscription.create(session, {
      requestedPublishingInterval: 1000, requestedLifetimeCount: 600,
      requestedMaxKeepAliveCount: 10, maxNotificationsPerPublish: 0, publishingEnabled: true,
      priority: 1,
    });
    await new Promise((resolve, reject) => {
      sub.once("started", resolve);
      sub.once("error", reject);
      sub.once("internal_error", reject);
    });
    sub.on("error", () => {});  // later failures show as missing notifications
    created.push(sub);
    const begin = s * per;
    const end = Math.min(nodeIds.length, begin + per);
    for (let first = begin; first < end; first += 10000) {
      const items = [];
      for (let i = first; i < Math.min(end, first + 10000); ++i) {
        items.push({ nodeId: nodeIds[i], attributeId: AttributeIds.Value });
      }
      const group = await sub.monitorItems(items,
        { samplingInterval: 1000, queueSize: 1, discardOldest: true }, TimestampsToReturn.Both);
      group.on("changed", (item, dataValue, index) => {
        ++counter.notifications;
        const i = first + index;
        if (!seen[i]) {
          seen[i] = 1;
          if (++initial === nodeIds.length) done();
        }
      });
    }
  }
  await allIn;
  return { counter, subscriptions: created };
}

// Runs the --probe command, if any, for a stage of `server`.
function probe(o, server, stage) {
  if (o.probe) execFileSync(o.probe, [String(server.pid), stage], { stdio: "inherit" });
}

async function measure(server, o, leavesOf, diag) {
  const r = { name: server.name, startMs: server.startMs };
  probe(o, server, "listening");
  const rssListening = residentBytes(server.pid);
  const { client, session, ns } = await connectClient(`opc.tcp://127.0.0.1:${server.port}`, o.pki,
                                                      diag ? kBridgeNamespace : undefined);
  r.connectedMs = performance.now() - server.begin;
  if (diag) {
    const { AttributeIds } = await import("node-opcua-client");
    for (;;) {
      const dv = await session.read({ nodeId: `ns=${ns};s=@diag/Connected`,
                                      attributeId: AttributeIds.Value });
      if (dv.value.value === true) break;
      await sleep(20);
    }
    r.readyMs = performance.now() - server.begin;
  }
  // For korvo: the simulated server's own tree, built by the worker thread
  // once the listener is up.
  probe(o, server, "ready");
  const rssReady = residentBytes(server.pid);
  const leaves = await leavesOf(session, ns, r);
  // What the browse cache holds before any subscription.
  probe(o, server, "browsed");
  const rssBrowsed = residentBytes(server.pid);
  r.readyPerItem = (rssReady - rssListening) / leaves.length;
  r.browsedPerItem = (rssBrowsed - rssReady) / leaves.length;
  let t = performance.now();
  const { counter, subscriptions } = await subscribeAll(session, leaves, o.subscriptions);
  r.subscribeMs = performance.now() - t;
  r.items = leaves.length;
  const subscribedAt = performance.now();
  await sleep(2000);
  const n0 = counter.notifications;
  t = performance.now();
  await sleep(o.duration * 1000);
  r.perSecond = (counter.notifications - n0) / ((performance.now() - t) / 1000);
  await sleep(Math.max(0, o.settle * 1000 - (performance.now() - subscribedAt)));
  probe(o, server, "subscribed");
  const rssSubscribed = residentBytes(server.pid);
  r.bytesPerItem = (rssSubscribed - rssListening) / leaves.length;
  r.subscribedPerItem = (rssSubscribed - rssBrowsed) / leaves.length;
  r.rssMiB = rssSubscribed / 1048576;
  const signalled = performance.now();
  r.stopMs = await stopMs(server.child, server.name === "node-opcua" ? "SIGTERM" : "SIGINT");
  if (server.marks?.workerStopped !== undefined) {
    r.workerStoppedMs = server.marks.workerStopped - signalled;
  }
  for (const s of subscriptions) s.removeAllListeners();
  await client.disconnect().catch(() => {});
  return r;
}

function show(r) {
  const parts = [`${r.name.padEnd(10)} start ${r.startMs.toFixed(0)} ms`];
  if (r.readyMs !== undefined) {
    parts.push(`DA ready ${r.readyMs.toFixed(0)} ms (session up at ${r.connectedMs.toFixed(0)} ms)`);
  }
  if (r.browseMs !== undefined) {
    parts.push(`browse ${r.browseMs.toFixed(0)} ms (${r.folders} folders, ${r.calls} calls)`);
  }
  parts.push(`subscribe ${r.items} in ${r.subscribeMs.toFixed(0)} ms`,
             `${r.perSecond.toFixed(0)} notifications/s`,
             `${r.bytesPerItem.toFixed(0)} B resident per item (${r.rssMiB.toFixed(0)} MiB; ` +
             `${r.readyPerItem.toFixed(0)} B by the DA side being ready, ` +
             `${r.browsedPerItem.toFixed(0)} B by the browse, ` +
             `${r.subscribedPerItem.toFixed(0)} B by the subscriptions)`,
             `stop ${r.stopMs.toFixed(0)} ms` +
             (r.workerStoppedMs !== undefined
                 ? ` (DA worker stopped after ${r.workerStoppedMs.toFixed(0)} ms)` : ""));
  console.log(parts.join(", "));
}

async function main(argv) {
  const o = options(argv, { korvo: "", demo: "", tags: 100000, subscriptions: 10, duration: 10,
                            settle: 30, servers: "korvo,demo,node-opcua", pki: "",
                            probe: "" });
  if (!o.korvo || !o.demo) {
    console.error("bridge_load: --korvo and --demo (paths of the Release executables) are required");
    process.exit(2);
  }
  // korvo runs in a folder of its own.
  o.korvo = path.resolve(o.korvo);
  o.demo = path.resolve(o.demo);
  o.pki = mkdtempSync(path.join(os.tmpdir(), "bridge-load-pki-"));
  const cleanup = [o.pki];
  process.on("exit", () => {
    for (const d of cleanup) rmSync(d, { recursive: true, force: true });
  });
  console.log(`bridge_load: ${o.tags} tags, ${o.subscriptions} subscriptions, 1,000 ms ` +
              `publishing and sampling; ${os.cpus().length} CPUs (${os.cpus()[0].model}), ` +
              `load average ${os.loadavg().map((l) => l.toFixed(1)).join(" ")}`);
  const results = {};
  for (const name of o.servers.split(",")) {
    let server;
    let leavesOf;
    if (name === "korvo") {
      // The start with both default profiles makes the certificate first.
      const secured = await startKorvo(o, "");
      cleanup.push(secured.dir);
      console.log(`korvo      start with the default profiles and a fresh pki folder ` +
                  `${secured.startMs.toFixed(0)} ms`);
      // The client makes its own certificate at its first connection; done
      // here, so that it does not count in the DA-ready time below.
      const warm = performance.now();
      const first = await connectClient(`opc.tcp://127.0.0.1:${secured.port}`, o.pki,
                                        kBridgeNamespace);
      await first.client.disconnect();
      console.log(`client     first connection (its certificate made) ` +
                  `${(performance.now() - warm).toFixed(0)} ms`);
      await stopMs(secured.child, "SIGINT");
      server = await startKorvo(o, '["none"]');
      cleanup.push(server.dir);
      leavesOf = async (session, ns, r) => {
        const t = performance.now();
        const tree = await browseTree(session, `ns=${ns};s=@root`, 1000, ["@diag", "@alias"]);
        r.browseMs = performance.now() - t;
        r.folders = tree.folders;
        r.calls = tree.calls;
        return tree.leaves;
      };
    } else {
      server = name === "demo"
          ? await spawnUntil("demo", o.demo, ["--port", "0", "--bind", "127.0.0.1", "--host",
                                              "127.0.0.1", "--vars", String(o.tags)],
                             /^listening on (\d+)/)
          : await spawnUntil("node-opcua", process.execPath,
                             [path.join(here, "ua_subs.mjs"), "node-server", "--port",
                              String(await freePort()), "--items", String(o.tags), "--pki",
                              o.pki], /^listening on (\d+)/);
      server.begin = performance.now() - server.startMs;
      leavesOf = async (session, ns) => {
        const { NodeId } = await import("node-opcua-client");
        return Array.from({ length: o.tags },
          (_, i) => new NodeId(NodeId.NodeIdType.STRING, `Demo/Many/V${i}`, ns));
      };
    }
    try {
      results[name] = await measure(server, o, leavesOf, name === "korvo");
      show(results[name]);
    } catch (e) {
      // A peer that cannot keep up still shows its start.
      console.log(`${name.padEnd(10)} start ${server.startMs.toFixed(0)} ms, then failed: ${e.message}`);
      server.child.kill("SIGKILL");
    }
  }
  const k = results.korvo;
  for (const peer of ["demo", "node-opcua"]) {
    const p = results[peer];
    if (!k || !p) continue;
    console.log(`korvo / ${peer}: start ${(k.startMs / p.startMs).toFixed(2)}x, ` +
                `resident per item ${(k.bytesPerItem / p.bytesPerItem).toFixed(2)}x`);
  }
  process.exit(0);
}

await main(process.argv.slice(2));
