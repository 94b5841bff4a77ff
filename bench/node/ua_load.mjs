// Read load benchmark: opcua-demo-server against a node-opcua server that
// exposes the same variables, both started here side by side. Run through
// bench/ua-load (which finds the Release build); by hand:
//
//   node bench/node/ua_load.mjs --demo build/release/opcua/demo/opcua-demo-server
//     [--vars 10000] [--clients 4] [--nodes 1000] [--duration 10] [--warmup 2]
//     [--servers korvo,korvo-stored,node-opcua] [--half-rate yes|no] [--pin no|CPU]
//     [--security LIST]
//
// --security takes the demo server's endpoint profiles, comma-separated
// (none, basic256sha256-sign, basic256sha256-sign-encrypt,
// aes128-sha256-rsaoaep-sign-encrypt, aes256-sha256-rsapss-sign-encrypt;
// default none). Both servers offer them all and accept the clients'
// certificates; the read phase runs once per profile and server, and the
// report compares each secured profile's server CPU per value with None's.
//
// Every client is a process of its own (node-opcua-client) that reads
// --nodes variables "Demo/Many/V{i}" per Read request in a closed loop, one
// request in flight. Per server the run reports values read per second, the
// server process's CPU time per value (utime+stime from /proc/<pid>/stat over
// the measured window), the clients' own CPU and their p50/p99 latency. A
// last phase reads korvo's demo server again with the clients paced to half
// of the throughput it reached, and reports the latency there.
//
// Per Read request the run also reports the server's context switches
// (summed over its threads from /proc/<pid>/task/*/status), its system calls
// and futex calls (perf stat on the server process; "n/a" where perf cannot
// count) and its read/write-like system calls (/proc/<pid>/io). With --pin CPU
// the server and every client run on that one CPU. "korvo-stored" is the
// demo server with --stored: each variable keeps its value, found by node id
// on a read, as a manager of real nodes does; "korvo" computes the values.
// The small-request cost: --clients 1 --nodes 1.
//
// The same file is also the client process ("client" role) and the
// node-opcua server process ("node-server" role).
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { connectClient, countSyscalls, cpuSeconds, forkClients, freePort, freshReadCounts,
         kernelCounts, measureWindow, options, pin, profileList, readFigures, readStep, runFolder,
         serveLoadClient, startNodeOpcuaServer, startServer } from "./load_util.mjs";

const self = fileURLToPath(import.meta.url);

// ---------------------------------------------------------------- node-opcua server
async function nodeServer(argv) {
  const o = options(argv, { port: 0, vars: 10000, pki: "", security: "none" });
  const { Variant, DataType } = await import("node-opcua-client");
  // Same values as the demo server: V{i} = i + whole seconds since start,
  // computed when read.
  const started = Date.now();
  await startNodeOpcuaServer({
    port: o.port, vars: o.vars, pki: o.pki, profiles: profileList(o.security),
    value: (i) => ({
      get: () => new Variant({ dataType: DataType.Double,
                               value: i + Math.floor((Date.now() - started) / 1000) }),
    }),
  });
}

// ---------------------------------------------------------------- client
async function client(argv) {
  const o = options(argv, { url: "", first: 0, nodes: 1000, vars: 10000, pki: "", profile: "none" });
  const { NodeId, AttributeIds, StatusCodes, DataType } = await import("node-opcua-client");
  const { client: c, session, ns } = await connectClient(o.url, o.pki, undefined, o.profile);
  const nodesToRead = [];
  for (let k = 0; k < o.nodes; ++k) {
    const i = (o.first + k) % o.vars;
    nodesToRead.push({ nodeId: new NodeId(NodeId.NodeIdType.STRING, `Demo/Many/V${i}`, ns),
                       attributeId: AttributeIds.Value });
  }

  const check = (values) => {
    for (const v of values) {
      if (v.statusCode !== StatusCodes.Good || v.value.dataType !== DataType.Double) return false;
    }
    return values.length === nodesToRead.length;
  };
  // Fails early when a server does not expose the same variables.
  if (!check(await session.read(nodesToRead))) throw new Error(`${o.url}: bad values`);

  serveLoadClient({ fresh: freshReadCounts, step: readStep(session, nodesToRead, check),
                    close: async () => { await session.close(); await c.disconnect(); } });
}

// ---------------------------------------------------------------- orchestrator
// One phase: o.clients client processes against one server; rate is the
// Read requests per second of each client (0: unpaced), under the security
// `profile`.
async function phase(server, o, rate, profile = "none") {
  const clients = forkClients(self, o.clients, (k) => [
    "client", "--url", server.url, "--first", String(k * o.nodes), "--nodes", String(o.nodes),
    "--vars", String(o.vars), "--pki", o.pki, "--profile", profile
  ], "ua_load");
  if (o.pin !== "no") for (const c of clients) pin(c.child.pid, o.pin);
  const { results, seconds, figures } = await measureWindow(clients, {
    warmup: o.warmup, duration: o.duration, start: { rate },
    begin: () => {
      const kernel0 = kernelCounts(server.pid);
      const syscalls = countSyscalls(server.pid);
      const cpu0 = cpuSeconds(server.pid);
      const clientCpu0 = clients.map((c) => cpuSeconds(c.child.pid));
      return async () => {
        const cpu = cpuSeconds(server.pid) - cpu0;
        const kernel1 = kernelCounts(server.pid);
        const counted = await syscalls();
        const clientCpu = clients.reduce((s, c, i) => s + cpuSeconds(c.child.pid) - clientCpu0[i], 0);
        return { cpu, clientCpu, counted, switches: kernel1.switches - kernel0.switches,
                 rwSyscalls: kernel1.rwSyscalls - kernel0.rwSyscalls };
      };
    },
  });
  const { cpu, clientCpu, counted } = figures;
  const r = readFigures(results, seconds, o.nodes, cpu);
  return {
    server: server.name,
    profile,
    rate: rate * o.clients,
    ...r,
    serverCores: cpu / seconds,
    clientCores: clientCpu / seconds,
    cpuUsPerRead: r.reads ? (cpu * 1e6) / r.reads : NaN,
    switchesPerRead: figures.switches / r.reads,
    rwSyscallsPerRead: figures.rwSyscalls / r.reads,
    syscallsPerRead: counted.syscalls / r.reads,
    futexPerRead: counted.futex / r.reads,
  };
}

function show(r) {
  const paced = r.rate ? `paced ${r.rate.toFixed(0)} req/s` : "unpaced";
  console.log(`${r.server.padEnd(10)} ${r.profile.padEnd(34)} ${paced.padEnd(18)} ${r.valuesPerSecond.toFixed(0).padStart(10)} values/s ` +
              `${r.cpuUsPerValue.toFixed(3).padStart(8)} us CPU/value  server ${r.serverCores.toFixed(2)} cores ` +
              `clients ${r.clientCores.toFixed(2)} cores  p50 ${r.p50.toFixed(2)} ms  p99 ${r.p99.toFixed(2)} ms` +
              `  reads ${r.reads}${r.errors ? `  BAD READS ${r.errors}` : ""}`);
  const n = (v) => (Number.isFinite(v) ? v.toFixed(2) : "n/a");
  console.log(`${"".padEnd(10)} per Read: ${r.cpuUsPerRead.toFixed(2)} us server CPU, ${n(r.switchesPerRead)} context ` +
              `switches, ${n(r.syscallsPerRead)} system calls (${n(r.futexPerRead)} futex, ` +
              `${n(r.rwSyscallsPerRead)} read/write-like)`);
}

async function orchestrate(argv) {
  const o = options(argv, { demo: "", vars: 10000, clients: 4, nodes: 1000, duration: 10, warmup: 2,
                            servers: "korvo,node-opcua", "half-rate": "yes", pki: "", pin: "no",
                            security: "none" });
  const profiles = profileList(o.security);
  if (!o.demo) {
    console.error("ua_load: --demo <path of opcua-demo-server> is required");
    process.exit(2);
  }
  const { pki, servers, stop } = runFolder("ua-load");
  o.pki = pki;
  const wanted = o.servers.split(",");
  try {
    const demoArgs = (name) => ["--port", "0", "--bind", "127.0.0.1", "--host", "127.0.0.1",
                                "--vars", String(o.vars), "--security", o.security,
                                "--trust-clients", "--pki", path.join(pki, name)];
    if (wanted.includes("korvo")) servers.push(await startServer("korvo", o.demo, demoArgs("korvo")));
    if (wanted.includes("korvo-stored")) {
      servers.push(await startServer("korvo-stored", o.demo, [...demoArgs("korvo-stored"), "--stored"]));
    }
    if (wanted.includes("node-opcua")) {
      servers.push(await startServer("node-opcua", process.execPath,
                                     [self, "node-server", "--port", String(await freePort()),
                                      "--vars", String(o.vars), "--pki", pki,
                                      "--security", o.security]));
    }
    if (o.pin !== "no") for (const s of servers) pin(s.pid, o.pin);
    console.log(`ua_load: ${o.clients} client processes x ${o.nodes} nodes per Read, ${o.vars} variables, ` +
                `${o.duration} s measured after ${o.warmup} s warm-up; ${os.cpus().length} CPUs (${os.cpus()[0].model})` +
                `${o.pin !== "no" ? `; all pinned to CPU ${o.pin}` : ""}; load average ${os.loadavg()[0].toFixed(1)}`);
    const all = {};  // by profile, then server
    for (const profile of profiles) {
      all[profile] = {};
      for (const s of servers) {
        all[profile][s.name] = await phase(s, o, 0, profile);
        show(all[profile][s.name]);
      }
    }
    const results = all[profiles[0]];
    const korvo = results["korvo"];
    if (korvo && o["half-rate"] === "yes") {
      const perClient = korvo.valuesPerSecond / 2 / o.nodes / o.clients;
      const half = await phase(servers.find((s) => s.name === "korvo"), o, perClient, profiles[0]);
      show(half);
      console.log(`korvo half of max throughput: p99 ${half.p99.toFixed(2)} ms (goal < 10 ms)`);
    }
    for (const profile of profiles) {
      const k = all[profile]["korvo"];
      const n = all[profile]["node-opcua"];
      if (k && n) {
        const goal = profile === "none" ? 40 : 20;
        console.log(`${profile}: node-opcua / korvo server CPU per value: ${(n.cpuUsPerValue / k.cpuUsPerValue).toFixed(1)}x ` +
                    `(goal >= ${goal}x); throughput korvo / node-opcua: ${(k.valuesPerSecond / n.valuesPerSecond).toFixed(1)}x`);
      }
      const none = all["none"] && all["none"]["korvo"];
      if (k && none && profile !== "none") {
        console.log(`${profile}: korvo server CPU per value / None's: ${(k.cpuUsPerValue / none.cpuUsPerValue).toFixed(2)}x (goal < 2x)`);
      }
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
