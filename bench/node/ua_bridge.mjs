// Bridge benchmark: korvo-ua-harness over the generated load tree against
// opcua-demo-server, both started here side by side with their default
// thread pools. Run through bench/ua-bridge (which finds the Release build);
// by hand:
//
//   node bench/node/ua_bridge.mjs --demo build/release/opcua/demo/opcua-demo-server
//     --harness build/release/korvo-ua-harness [--tags 100000] [--depth 11]
//     [--path-len 250] [--vars 100000] [--clients 4] [--nodes 1000]
//     [--duration 10] [--warmup 2] [--phases browse,read]
//     [--reads bridge,demo,half] [--profile CMD] [--harness-log FILTER]
//     [--harness-out FILE] [--client PATH]
//
// Browse: a breadth-first walk from Objects over every node of the server's
// namespace, Browse requests of up to 1,000 nodes, 1,000 references per
// node, direction Both, References with subtypes, every result field,
// BrowseNext until done; the harness once right after start (cold) and once
// more (warm), the demo once. Server CPU is utime+stime from /proc; the
// harness's "da-worker" thread is also reported on its own.
// Read: --clients client processes, --nodes Value reads per Read request,
// one request in flight each, unpaced and then paced at half of the
// server's own unpaced rate; the harness's clients read distinct leaves
// found by the walk, the demo's "Demo/Many/V0" onwards. --reads picks the
// read runs ("half" needs "bridge"; "first" starts a second harness and
// reads the same leaves there with no browse before; "same" starts a second
// demo whose ids are padded to the leaves' mean length, so that both
// servers decode, copy and look up requests of the same size). Without the
// browse phase the harness is walked once, only to find its leaves.
// --client names bench_ua_read_client: one process then holds all the
// connections and costs little next to the server, so that the server, not
// the node clients, is what limits the rate.
//
// For finding where time goes: --profile runs CMD (through the shell) over
// each browse walk and each measured read window, with {pid} replaced by the
// server's process id and {run} by the run's name (cold, warm, demo; bridge,
// demo, half), and stops it with SIGINT as the walk or window ends
// (e.g. "perf record -g -o /tmp/{run}.data -p {pid}").
// --harness-log passes a log filter to the harness, whose output then goes
// to --harness-out (default: discarded).
//
// The same file is also the client process ("client" role).
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { createWriteStream, readFileSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { browseComplete, connectClient, cpuSeconds, forkClients, freshReadCounts, kernelCounts, kNamespaceUri,
         measureWindow, options, readFigures, readStep, residentBytes, runFolder, serveLoadClient, sleep,
         startServer, threadCpuSeconds } from "./load_util.mjs";

const self = fileURLToPath(import.meta.url);
const kBridgeNamespace = "urn:korvo:bench:bridge";

// A session that takes up to 1,000 references per browsed node, and the
// index of namespace `uri`.
async function session(url, pki, uri) {
  const c = await connectClient(url, pki, uri);
  c.session.requestedMaxReferencesPerNode = 1000;
  return c;
}

// The walk: every node of namespace `ns` reachable from Objects by forward
// references is browsed once, folders and leaves alike. Returns the counts
// and the leaves' node ids.
async function walk(s, ns) {
  const { BrowseDirection, NodeClass } = await import("node-opcua-client");
  let frontier = ["ns=0;i=85"];
  const seen = new Set(frontier);
  const leaves = [];
  let nodes = 0;
  let references = 0;
  let requests = 0;
  const t0 = performance.now();
  while (frontier.length > 0) {
    const next = [];
    for (let i = 0; i < frontier.length; i += 1000) {
      const batch = frontier.slice(i, i + 1000).map((nodeId) => ({
        nodeId, browseDirection: BrowseDirection.Both, referenceTypeId: "i=31", includeSubtypes: true,
        nodeClassMask: 0, resultMask: 63,
      }));
      nodes += batch.length;
      const count = () => ++requests;
      const results = await browseComplete(s, batch, count);
      const take = (r) => {
        for (const ref of r.references || []) {
          ++references;
          if (!ref.isForward || ref.nodeId.namespace !== ns) continue;
          const id = ref.nodeId.toString();
          if (seen.has(id)) continue;
          seen.add(id);
          if (ref.nodeClass === NodeClass.Variable) leaves.push(id);
          next.push(id);
        }
      };
      results.forEach(take);
    }
    frontier = next;
  }
  return { wall: (performance.now() - t0) / 1000, nodes, references, requests, leaves };
}

async function browsePhase(server, uri, o, label, run) {
  const { client, session: s, ns } = await session(server.url, o.pki, uri);
  const rss0 = residentBytes(server.pid);
  const profiled = startProfile(o, server, run);
  const cpu0 = cpuSeconds(server.pid);
  const worker0 = threadCpuSeconds(server.pid, "da-worker");
  const r = await walk(s, ns);
  r.cpu = cpuSeconds(server.pid) - cpu0;
  r.worker = threadCpuSeconds(server.pid, "da-worker") - worker0;
  await profiled();
  r.rss0 = rss0;
  r.rss1 = residentBytes(server.pid);
  r.ns = ns;
  await s.close();
  await client.disconnect();
  console.log(`${label.padEnd(14)} ${r.wall.toFixed(2).padStart(7)} s  ${r.nodes} nodes  ${r.references} references  ` +
              `${r.requests} requests  server ${((r.cpu * 1e6) / r.nodes).toFixed(2)} us CPU/node` +
              (Number.isNaN(r.worker) ? "" : `  da-worker ${(r.worker * 1000).toFixed(0)} ms CPU`) +
              `  RSS ${(r.rss0 / 2 ** 20).toFixed(0)} -> ${(r.rss1 / 2 ** 20).toFixed(0)} MiB`);
  return r;
}

// ---------------------------------------------------------------- client
async function client(argv) {
  const o = options(argv, { url: "", ids: "", pki: "", uri: "" });
  const { AttributeIds, StatusCodes, resolveNodeId } = await import("node-opcua-client");
  const { client: c, session: s } = await session(o.url, o.pki, o.uri);
  const nodesToRead = JSON.parse(readFileSync(o.ids, "utf8")).map((id) => ({
    nodeId: resolveNodeId(id), attributeId: AttributeIds.Value,
  }));
  // Qualities are the source's; a value that did not come from it (time-out,
  // no connection) counts as an error.
  const failed = (v) => v.statusCode.value === StatusCodes.BadTimeout.value ||
    v.statusCode.value === StatusCodes.BadNotConnected.value;
  const check = (values) => values.length === nodesToRead.length && !values.some(failed);
  const first = await s.read(nodesToRead);
  if (!check(first)) {
    throw new Error(`${o.url}: bad values (${first.find(failed)?.statusCode.toString()})`);
  }
  serveLoadClient({ fresh: freshReadCounts, step: readStep(s, nodesToRead, check),
                    close: async () => { await s.close(); await c.disconnect(); } });
}

// Starts --profile's command for run `run` of `server`; the returned
// function stops it and resolves when it has ended.
function startProfile(o, server, run) {
  if (!o.profile) return async () => {};
  const command = o.profile.replaceAll("{pid}", String(server.pid)).replaceAll("{run}", run);
  const child = spawn("sh", ["-c", `exec ${command}`], { stdio: ["ignore", "inherit", "inherit"] });
  return () => new Promise((resolve) => {
    if (child.exitCode !== null) return resolve();
    child.once("exit", resolve);
    child.kill("SIGINT");
  });
}

// bench_ua_read_client `command` with a connection per file of `lineFiles`
// against `url`, in the shape of a forked client of forkClients.
function nativeClient(command, url, lineFiles) {
  const port = new URL(url.replace(/^opc\.tcp:/, "http:")).port;
  const child = spawn(command, ["--port", port, ...lineFiles.flatMap((f) => ["--ids", f])],
                      { stdio: ["pipe", "pipe", "inherit"] });
  const inbox = [];
  let waiter = null;
  createInterface({ input: child.stdout }).on("line", (line) => {
    const m = JSON.parse(line);
    if (waiter) {
      waiter(m);
      waiter = null;
    } else {
      inbox.push(m);
    }
  });
  child.once("exit", (code) => {
    if (code) {
      console.error(`ua_bridge: ${command} exited with ${code}`);
      process.exit(1);
    }
  });
  const send = (m) => child.stdin.write(m.type === "start" ? `start ${m.rate ?? 0}\n` : `${m.type}\n`);
  const next = () => (inbox.length ? Promise.resolve(inbox.shift()) : new Promise((r) => { waiter = r; }));
  return { child: Object.assign(child, { send }), next };
}

// One read phase (run `run`); `idFiles` holds one JSON list of node ids per
// client (for --client: one connection each), `rate` Reads per second per
// client (0: unpaced).
async function readPhase(server, uri, o, idFiles, rate, run) {
  const clients = o.client
    ? [nativeClient(o.client, server.url, idFiles.map((f) => {
        const lines = `${f}.lines`;
        const ids = JSON.parse(readFileSync(f, "utf8"));
        if (ids.some((id) => id.includes("\n"))) throw new Error("a node id holds a line break");
        writeFileSync(lines, ids.join("\n") + "\n");
        return lines;
      }))]
    : forkClients(self, idFiles.length, (k) => [
        "client", "--url", server.url, "--ids", idFiles[k], "--pki", o.pki, "--uri", uri
      ], "ua_bridge");
  const { results, seconds, figures } = await measureWindow(clients, {
    warmup: o.warmup, duration: o.duration, start: { rate },
    begin: () => {
      const profiled = startProfile(o, server, run);
      const cpu0 = cpuSeconds(server.pid);
      const kernel0 = kernelCounts(server.pid);
      const worker0 = threadCpuSeconds(server.pid, "da-worker");
      const clientCpu0 = clients.map((c) => cpuSeconds(c.child.pid));
      return async () => {
        const out = { cpu: cpuSeconds(server.pid) - cpu0,
                      ...(({ switches, voluntary }) => ({ switches: switches - kernel0.switches,
                                                          voluntary: voluntary - kernel0.voluntary }))(
                        kernelCounts(server.pid)),
                      worker: threadCpuSeconds(server.pid, "da-worker") - worker0,
                      clientCpu: clients.reduce((s, c, i) => s + cpuSeconds(c.child.pid) - clientCpu0[i], 0) };
        await profiled();
        return out;
      };
    },
  });
  const r = { server: server.name, rate: rate * idFiles.length,
              ...readFigures(results, seconds, o.nodes, figures.cpu),
              workerShare: figures.worker / figures.cpu, switchesPerRead: figures.switches / results.reduce((s, c) => s + c.reads, 0),
              voluntaryPerRead: figures.voluntary / results.reduce((s, c) => s + c.reads, 0),
              serverCores: figures.cpu / seconds,
              clientCores: figures.clientCpu / seconds };
  const paced = r.rate ? `paced ${r.rate.toFixed(0)} req/s` : "unpaced";
  console.log(`${r.server.padEnd(8)} ${paced.padEnd(18)} ${r.valuesPerSecond.toFixed(0).padStart(9)} values/s ` +
              `${r.cpuUsPerValue.toFixed(3).padStart(8)} us CPU/value` +
              (Number.isNaN(r.workerShare) ? "" : ` (da-worker ${(100 * r.workerShare).toFixed(0)} %, ` +
                                                   `${(r.workerShare * r.cpuUsPerValue).toFixed(3)} us/value)`) +
              `  ${r.switchesPerRead.toFixed(2)} switches/read (${r.voluntaryPerRead.toFixed(2)} voluntary)` +
              `  server ${r.serverCores.toFixed(2)} cores  clients ${r.clientCores.toFixed(2)} cores` +
              `  p50 ${r.p50.toFixed(2)} ms  p99 ${r.p99.toFixed(2)} ms  reads ${r.reads}` +
              (r.errors ? `  BAD READS ${r.errors}` : ""));
  return r;
}

async function orchestrate(argv) {
  const o = options(argv, { demo: "", harness: "", tags: 100000, depth: 11, "path-len": 250,
                            vars: 100000, clients: 4, nodes: 1000, duration: 10, warmup: 2,
                            phases: "browse,read", reads: "bridge,demo,half", profile: "",
                            "harness-log": "", "harness-out": "", pki: "", client: "" });
  if (!o.demo || !o.harness) {
    console.error("ua_bridge: --demo and --harness are required");
    process.exit(2);
  }
  const { pki, servers, stop } = runFolder("ua-bridge");
  o.pki = pki;
  const phases = o.phases.split(",");
  try {
    const common = ["--port", "0", "--bind", "127.0.0.1", "--host", "127.0.0.1"];
    const startBridge = async (name, folder) => {
      const b = await startServer(name, o.harness, [...common, "--source", "load",
        "--tags", String(o.tags), "--depth", String(o.depth), "--path-len", String(o["path-len"]),
        "--namespace-uri", kBridgeNamespace, "--pki", path.join(pki, folder),
        ...(o["harness-log"] ? ["--log", o["harness-log"]] : [])]);
      servers.push(b);
      return b;
    };
    const bridge = await startBridge("bridge", "harness");
    if (o["harness-out"]) bridge.child.stdout.pipe(createWriteStream(o["harness-out"]));
    const demo = await startServer("demo", o.demo, [...common, "--vars", String(o.vars)]);
    servers.push(demo);
    console.log(`ua_bridge: harness --tags ${o.tags} --depth ${o.depth} --path-len ${o["path-len"]}, ` +
                `demo --vars ${o.vars}; ${os.cpus().length} CPUs (${os.cpus()[0].model}), ` +
                `load average ${os.loadavg().map((l) => l.toFixed(1)).join(" ")}`);
    let leaves = [];
    let demoNs = -1;
    const idle0 = threadCpuSeconds(bridge.pid, "da-worker");
    const idleStart = performance.now();
    await sleep(2000);
    const idleRate = (threadCpuSeconds(bridge.pid, "da-worker") - idle0) / ((performance.now() - idleStart) / 1000);
    const cold = await browsePhase(bridge, kBridgeNamespace, o, "bridge cold", "cold");
    const warm = phases.includes("browse") ? await browsePhase(bridge, kBridgeNamespace, o, "bridge warm", "warm")
                                           : cold;
    leaves = warm.leaves;
    if (phases.includes("browse")) {
      const d = await browsePhase(demo, kNamespaceUri, o, "demo", "demo");
      demoNs = d.ns;
      const perNode = (r) => r.cpu / r.nodes;
      console.log(`warm CPU per browse node bridge / demo: ${(perNode(warm) / perNode(d)).toFixed(2)}x (goal <= 3x); ` +
                  `cold / warm wall: ${(cold.wall / warm.wall).toFixed(2)}x (goal <= 2x); ` +
                  `da-worker during the warm walk ${(warm.worker * 1000).toFixed(0)} ms in ${warm.wall.toFixed(1)} s ` +
                  `(idle housekeeping ${(idleRate * 1000).toFixed(1)} ms/s; goal: no more); ` +
                  `RSS per cached node ${((cold.rss1 - cold.rss0) / cold.nodes).toFixed(0)} B`);
    }
    if (phases.includes("read")) {
      if (demoNs < 0) {
        const { client, session: s, ns } = await session(demo.url, pki, kNamespaceUri);
        demoNs = ns;
        await s.close();
        await client.disconnect();
      }
      const files = (ids) => ids.map((list, k) => {
        const file = path.join(pki, `ids-${Math.random().toString(36).slice(2)}-${k}.json`);
        writeFileSync(file, JSON.stringify(list));
        return file;
      });
      const per = (all) => Array.from({ length: o.clients }, (_, k) => all.slice(k * o.nodes, (k + 1) * o.nodes));
      const want = o.clients * o.nodes;
      if (leaves.length < want) throw new Error(`the walk found ${leaves.length} leaves, ${want} needed`);
      const bridgeFiles = files(per(leaves.slice(0, want)));
      const demoIds = Array.from({ length: want }, (_, i) => `ns=${demoNs};s=Demo/Many/V${i % o.vars}`);
      const demoFiles = files(per(demoIds));
      const reads = o.reads.split(",");
      const meanLength = (ids) => ids.reduce((sum, id) => sum + id.length, 0) / ids.length;
      const pad = Math.max(0, Math.round(meanLength(leaves.slice(0, want)) - meanLength(demoIds)));
      const b = reads.includes("bridge") ? await readPhase(bridge, kBridgeNamespace, o, bridgeFiles, 0, "bridge")
                                         : null;
      const d = reads.includes("demo") ? await readPhase(demo, kNamespaceUri, o, demoFiles, 0, "demo") : null;
      let same = null;
      if (reads.includes("same")) {
        const padded = await startServer("same", o.demo, [...common, "--vars", String(o.vars), "--id-pad", String(pad)]);
        servers.push(padded);
        const { client, session: s, ns } = await session(padded.url, pki, kNamespaceUri);
        await s.close();
        await client.disconnect();
        const ids = Array.from({ length: want }, (_, i) => `ns=${ns};s=Demo/Many/${"_".repeat(pad)}V${i % o.vars}`);
        console.log(`same: the demo's ids padded by ${pad} characters, mean length ${meanLength(ids).toFixed(0)} ` +
                    `(the bridge's ${meanLength(leaves.slice(0, want)).toFixed(0)})`);
        same = await readPhase(padded, kNamespaceUri, o, files(per(ids)), 0, "same");
        padded.child.kill("SIGTERM");
      }
      if (reads.includes("first")) {
        // A bridge that was never browsed: its first Reads find no cached
        // listing of the tree.
        const fresh = await startBridge("first", "harness-first");
        const f = await readPhase(fresh, kBridgeNamespace, o, bridgeFiles, 0, "first");
        fresh.child.kill("SIGTERM");
        if (d) console.log(`first-read CPU per value bridge / demo: ${(f.cpuUsPerValue / d.cpuUsPerValue).toFixed(2)}x (goal <= 2.5x)`);
        if (same) console.log(`first-read CPU per value bridge / demo with ids as long: ${(f.cpuUsPerValue / same.cpuUsPerValue).toFixed(2)}x`);
      }
      const half = b && reads.includes("half")
        ? await readPhase(bridge, kBridgeNamespace, o, bridgeFiles,
                          b.valuesPerSecond / 2 / o.nodes / o.clients, "half")
        : null;
      if (b && d && half) console.log(`read CPU per value bridge / demo: ${(b.cpuUsPerValue / d.cpuUsPerValue).toFixed(2)}x (goal <= 6x); ` +
                  `values/s bridge / demo: ${(100 * b.valuesPerSecond / d.valuesPerSecond).toFixed(0)} % (goal >= 40 %); ` +
                  `p99 at half rate ${half.p99.toFixed(2)} ms (goal < 10 ms)`);
      if (b && d) console.log(`read CPU per value bridge / demo: ${(b.cpuUsPerValue / d.cpuUsPerValue).toFixed(2)}x (goal <= 2.5x); ` +
                  `switches per bridge Read ${b.switchesPerRead.toFixed(2)}, voluntary ${b.voluntaryPerRead.toFixed(2)} ` +
                  `(goal <= 2.5; on a busy machine preemptions add to the first)`);
      if (b && same) console.log(`read CPU per value bridge / demo with ids as long: ${(b.cpuUsPerValue / same.cpuUsPerValue).toFixed(2)}x`);
    }
  } finally {
    stop();
  }
  process.exit(0);
}

const role = process.argv[2];
if (role === "client") await client(process.argv.slice(3));
else await orchestrate(process.argv.slice(2));
