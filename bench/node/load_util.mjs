// Shared pieces of the load benchmarks (ua_load.mjs, ua_subs.mjs,
// ua_handshake.mjs, ua_sessions.mjs, ua_bridge.mjs): option parsing, server
// processes, their CPU time and memory from /proc, the client processes and
// their measured window, and the node-opcua client and server set-up.
import { spawn, execFileSync, fork } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

export const kNamespaceUri = "urn:korvo:demo";

// "--name value" pairs over defaults; numbers stay numbers.
export function options(argv, defaults) {
  const o = { ...defaults };
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, "");
    if (!(key in defaults) || i + 1 >= argv.length) {
      console.error(`unknown or incomplete option ${argv[i]}`);
      process.exit(2);
    }
    o[key] = typeof defaults[key] === "number" ? Number(argv[i + 1]) : argv[i + 1];
  }
  return o;
}

const clockTicks = Number(execFileSync("getconf", ["CLK_TCK"]).toString().trim());

// CPU seconds in user and in system mode of a /proc stat file.
function statCpuTimes(file) {
  const stat = readFileSync(file, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return { user: Number(fields[11]) / clockTicks, system: Number(fields[12]) / clockTicks };
}

// CPU seconds (user + system) of a /proc stat file.
function statCpuSeconds(file) {
  const { user, system } = statCpuTimes(file);
  return user + system;
}

// CPU seconds (user + system) a process has used so far.
export function cpuSeconds(pid) {
  return statCpuSeconds(`/proc/${pid}/stat`);
}

// CPU seconds a process has used so far in user and in system mode.
export function cpuTimes(pid) {
  return statCpuTimes(`/proc/${pid}/stat`);
}

// CPU seconds of the thread of a process named `name` (NaN when there is
// none).
export function threadCpuSeconds(pid, name) {
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    try {
      if (readFileSync(`/proc/${pid}/task/${task}/comm`, "utf8").trim() === name) {
        return statCpuSeconds(`/proc/${pid}/task/${task}/stat`);
      }
    } catch {
      // The thread ended meanwhile.
    }
  }
  return NaN;
}

// Context switches (voluntary and not, summed over the process's threads;
// `voluntary` alone: a thread blocked, which preemption on a busy machine
// does not add to) and read/write-like system calls (/proc/<pid>/io) a
// process has made so far.
export function kernelCounts(pid) {
  let switches = 0;
  let voluntary = 0;
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    try {
      const status = readFileSync(`/proc/${pid}/task/${task}/status`, "utf8");
      for (const m of status.matchAll(/ctxt_switches:\s+(\d+)/g)) switches += Number(m[1]);
      voluntary += Number(/^voluntary_ctxt_switches:\s+(\d+)/m.exec(status)?.[1] ?? 0);
    } catch {
      // The thread ended meanwhile.
    }
  }
  const io = readFileSync(`/proc/${pid}/io`, "utf8");
  const field = (name) => Number(new RegExp(`${name}:\\s+(\\d+)`).exec(io)?.[1] ?? NaN);
  return { switches, voluntary, rwSyscalls: field("syscr") + field("syscw") };
}

// Counts every system call and the futex calls of a process from now until
// the returned function is called, which resolves to { syscalls, futex }
// (NaN when perf cannot count them here).
export function countSyscalls(pid) {
  let out = "";
  let child;
  try {
    child = spawn("perf", ["stat", "-x", ",", "-e", "raw_syscalls:sys_enter,syscalls:sys_enter_futex",
                           "-p", String(pid)], { stdio: ["ignore", "ignore", "pipe"] });
  } catch {
    return async () => ({ syscalls: NaN, futex: NaN });
  }
  let failed = false;
  child.on("error", () => { failed = true; });
  child.stderr.on("data", (d) => (out += d));
  return () => new Promise((resolve) => {
    if (failed || child.exitCode !== null) {
      resolve({ syscalls: NaN, futex: NaN });
      return;
    }
    child.once("exit", () => {
      const count = (event) => {
        const line = out.split("\n").find((l) => l.includes(event));
        return line ? Number(line.split(",")[0]) : NaN;
      };
      resolve({ syscalls: count("raw_syscalls:sys_enter"), futex: count("sys_enter_futex") });
    });
    child.kill("SIGINT");
  });
}

// Pins every thread of a process to one CPU.
export function pin(pid, cpu) {
  execFileSync("taskset", ["-a", "-cp", String(cpu), String(pid)], { stdio: "ignore" });
}

// Resident memory of a process in bytes.
export function residentBytes(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
  return m ? Number(m[1]) * 1024 : NaN;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Starts a server process and waits for its "listening on <port>" line.
export function startServer(name, command, args) {
  const child = spawn(command, args, { stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error(`${name} did not start`)), 300000);
    child.once("exit", (code) => reject(new Error(`${name} exited with ${code}`)));
    lines.on("line", (line) => {
      const m = /^listening on (\d+)/.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve({ name, child, pid: child.pid, url: `opc.tcp://127.0.0.1:${m[1]}` });
      }
    });
  });
}

// The endpoint profiles of the demo server's --security option and their
// node-opcua names.
export const kProfiles = {
  "none": ["None", "None"],
  "basic256sha256-sign": ["Basic256Sha256", "Sign"],
  "basic256sha256-sign-encrypt": ["Basic256Sha256", "SignAndEncrypt"],
  "aes128-sha256-rsaoaep-sign-encrypt": ["Aes128_Sha256_RsaOaep", "SignAndEncrypt"],
  "aes256-sha256-rsapss-sign-encrypt": ["Aes256_Sha256_RsaPss", "SignAndEncrypt"],
};

// The profiles of a comma-separated list; exits on an unknown one.
export function profileList(list) {
  const names = list.split(",");
  for (const n of names) {
    if (!(n in kProfiles)) {
      console.error(`unknown security profile ${n} (known: ${Object.keys(kProfiles).join(", ")})`);
      process.exit(2);
    }
  }
  return names;
}

// Forks `count` client processes of `script` (`args(k)` for the k-th), each
// talking over IPC: `next()` gives a client's next message. A client that
// fails ends the whole run (the others would go on alone, holding the output
// open).
export function forkClients(script, count, args, name) {
  const clients = [];
  for (let k = 0; k < count; ++k) {
    const child = fork(script, args(k), { stdio: ["ignore", "ignore", "inherit", "ipc"] });  // node-opcua chatters
    const inbox = [];
    let waiter = null;
    child.on("message", (m) => (waiter ? (waiter(m), (waiter = null)) : inbox.push(m)));
    child.once("exit", (code) => {
      if (code) {
        console.error(`${name}: client ${k} exited with ${code}`);
        for (const other of clients) other.child.kill("SIGTERM");
        process.exit(1);
      }
    });
    const next = () => (inbox.length ? Promise.resolve(inbox.shift())
                                     : new Promise((r) => { waiter = r; }));
    clients.push({ child, next });
  }
  return clients;
}

// Tells every client to exit and waits until they have.
export async function endClients(clients) {
  for (const c of clients) c.child.send({ type: "exit" });
  await Promise.all(clients.map((c) => new Promise((r) => c.child.once("exit", r))));
}

// One measured window over forked clients that speak serveLoadClient's
// messages: waits for every client's "ready" (the messages are returned as
// `ready`), sends "start" with the fields of `start` (none when null), lets
// `warmup` seconds pass, sends "measure", and measures `duration` seconds
// until "stop". `begin()` is called as the window opens and returns the
// function (may be async) that gives the window's figures as it closes,
// while the clients still run. Then every client's "result" is collected
// and the clients are ended. `before()` and `after()` (may be async) are
// awaited while every client is up but idle: before, once all are ready and
// before "start"; after, once all results are in and before they end.
// Resolves to { ready, results, seconds, figures }.
export async function measureWindow(clients, { warmup, duration, start = {}, begin = () => () => ({}),
                                               before = () => {}, after = () => {} }) {
  const ready = [];
  for (const c of clients) ready.push(await c.next());
  await before();
  if (start) for (const c of clients) c.child.send({ type: "start", ...start });
  await sleep(warmup * 1000);
  for (const c of clients) c.child.send({ type: "measure" });
  const t0 = performance.now();
  const end = begin();
  await sleep(duration * 1000);
  for (const c of clients) c.child.send({ type: "stop" });
  const t1 = performance.now();
  const figures = await end();
  const results = [];
  for (const c of clients) results.push(await c.next());
  await after();
  await endClients(clients);
  return { ready, results, seconds: (t1 - t0) / 1000, figures };
}

// The client side of measureWindow. `fresh()` gives the counts of a window
// (reset at "measure" and sent back with "result" at "stop"); `counting()`
// gives them inside the measured window and null outside it, so a step
// that ends after "stop" counts nothing. With `step`, "start" runs
// `step(counting)` in a closed loop, one at a time, paced to `rate` steps a
// second when "start" gives one (else as fast as they finish); without it
// the caller counts into the returned `counting()` as events come. "exit"
// awaits `close()` and exits. `ready` adds fields to the "ready" message.
export function serveLoadClient({ fresh, step = null, close = async () => {}, ready = {} }) {
  let running = false;
  let counts = null;
  let interval = 0;  // ms between step starts; 0: as fast as they finish
  let stopped = null;
  const counting = () => counts;

  const loop = async () => {
    let next = performance.now();
    while (running) {
      if (interval > 0) {
        const wait = next - performance.now();
        if (wait > 0) await sleep(wait);
        next += interval;
      }
      await step(counting);
    }
    stopped();
  };

  process.on("message", async (m) => {
    if (m.type === "start" && step) {
      interval = m.rate > 0 ? 1000 / m.rate : 0;
      running = true;
      loop();
    } else if (m.type === "measure") {
      counts = fresh();
    } else if (m.type === "stop") {
      const window = counts ?? fresh();
      counts = null;
      if (running) {
        const done = new Promise((r) => { stopped = r; });
        running = false;
        await done;
      }
      process.send({ type: "result", ...window });
    } else if (m.type === "exit") {
      await close();
      process.exit(0);
    }
  });
  process.send({ type: "ready", ...ready });
  return { counting };
}

// A timed Read of `nodesToRead` as a serveLoadClient step: counts `reads`,
// `errors` (answers `check(values)` refuses) and `latencies` (ms).
export function readStep(session, nodesToRead, check) {
  return async (counting) => {
    const t0 = performance.now();
    const values = await session.read(nodesToRead);
    const t1 = performance.now();
    const counts = counting();
    if (counts) {
      ++counts.reads;
      if (!check(values)) ++counts.errors;
      counts.latencies.push(t1 - t0);
    }
  };
}

export const freshReadCounts = () => ({ reads: 0, errors: 0, latencies: [] });

// The figures of a read window: the clients' `results` (readStep's counts)
// over `seconds`, `nodes` values per Read, `serverCpu` seconds of server CPU.
export function readFigures(results, seconds, nodes, serverCpu) {
  const reads = results.reduce((s, r) => s + r.reads, 0);
  const values = reads * nodes;
  const latencies = results.flatMap((r) => r.latencies).sort((a, b) => a - b);
  return {
    valuesPerSecond: values / seconds,
    cpuUsPerValue: values ? (serverCpu * 1e6) / values : NaN,
    p50: percentile(latencies, 50),
    p99: percentile(latencies, 99),
    errors: results.reduce((s, r) => s + r.errors, 0),
    reads,
  };
}

// A temporary pki folder (prefix `name`) and the list of started servers;
// both go when the process exits or `stop()` is called.
export function runFolder(name) {
  const pki = mkdtempSync(path.join(os.tmpdir(), `${name}-`));
  const servers = [];
  const stop = () => {
    for (const s of servers) s.child.kill("SIGTERM");
    rmSync(pki, { recursive: true, force: true });
  };
  process.on("exit", stop);
  return { pki, servers, stop };
}

// node-opcua's client asks CreateSession for responses of at most 800,000
// bytes. A server that cannot cut its answer to that refuses a Browse of many
// folders with BadResponseTooLarge; the call is then sent again in halves.
// `count` is called for each Browse sent. (A refused BrowseNext has used up
// its continuation points, so BrowseNext is not retried this way.)
export async function browseInHalves(session, nodes, count = () => {}) {
  count();
  try {
    const results = await session.browse(nodes);
    return Array.isArray(results) ? results : [results];
  } catch (e) {
    if (nodes.length < 2 || !String(e).includes("BadResponseTooLarge")) throw e;
    const half = nodes.length >> 1;
    return [...(await browseInHalves(session, nodes.slice(0, half), count)),
            ...(await browseInHalves(session, nodes.slice(half), count))];
  }
}

const kBadNoContinuationPoints = 0x804b0000;

// Browses `nodes` (BrowseDescriptions) and follows every continuation point;
// resolves with one result per node, { statusCode, references } with all its
// references. A server cuts an answer that is over the client's response
// limit and gives the nodes it cut continuation points, of which a session
// has few: a node left without one is answered BadNoContinuationPoints and
// is browsed again once the points in hand are used up. `count` is called
// for each Browse and BrowseNext sent.
export async function browseComplete(session, nodes, count = () => {}) {
  const out = nodes.map(() => ({ statusCode: undefined, references: [] }));
  let pending = nodes.map((_, i) => i);
  while (pending.length > 0) {
    const results = await browseInHalves(session, pending.map((i) => nodes[i]), count);
    const refused = [];
    let points = [];
    let owners = [];
    const take = (r, i) => {
      out[i].references.push(...(r.references || []));
      if (r.continuationPoint && r.continuationPoint.length) {
        points.push(r.continuationPoint);
        owners.push(i);
      }
    };
    results.forEach((r, k) => {
      if (r.statusCode.value === kBadNoContinuationPoints) {
        refused.push(pending[k]);
        return;
      }
      out[pending[k]].statusCode = r.statusCode;
      take(r, pending[k]);
    });
    while (points.length > 0) {
      count();
      let next = await session.browseNext(points, false);
      next = Array.isArray(next) ? next : [next];
      const from = owners;
      points = [];
      owners = [];
      next.forEach((r, k) => take(r, from[k]));
    }
    if (refused.length === pending.length) throw new Error("the server gives no continuation point");
    pending = refused;
  }
  return out;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

// A node-opcua server with the demo server's namespace, folders "Demo" and
// "Demo/Many" and `vars` Double variables "Demo/Many/V{i}"; `value(i)` gives
// a variable's value source (see node-opcua's addVariable).
// `profiles` are names of kProfiles; the server accepts every client
// certificate.
export async function startNodeOpcuaServer({ port, vars, pki, value, limits = {},
                                             connections = 100, profiles = ["none"] }) {
  const { OPCUAServer } = await import("node-opcua-server");
  const { nodesets } = await import("node-opcua-nodesets");
  const { OPCUACertificateManager } = await import("node-opcua-certificate-manager");
  const { SecurityPolicy, MessageSecurityMode } = await import("node-opcua-client");
  const server = new OPCUAServer({
    port,
    hostname: "127.0.0.1",
    nodeset_filename: [nodesets.standard],
    securityPolicies: [...new Set(profiles.map((p) => SecurityPolicy[kProfiles[p][0]]))],
    securityModes: [...new Set(profiles.map((p) => MessageSecurityMode[kProfiles[p][1]]))],
    allowAnonymous: true,
    serverCertificateManager: new OPCUACertificateManager({
      rootFolder: path.join(pki, "server"),
      automaticallyAcceptUnknownCertificate: true,
    }),
    serverCapabilities: {
      maxSessions: connections,
      operationLimits: { maxNodesPerRead: 100000, maxMonitoredItemsPerCall: 100000 },
      ...limits,
    },
    maxConnectionsPerEndpoint: connections,
  });
  await server.initialize();
  const addressSpace = server.engine.addressSpace;
  const ns = addressSpace.registerNamespace(kNamespaceUri);
  const demo = ns.addFolder(addressSpace.rootFolder.objects, { browseName: "Demo", nodeId: "s=Demo" });
  const many = ns.addFolder(demo, { browseName: "Many", nodeId: "s=Demo/Many" });
  const variables = [];
  for (let i = 0; i < vars; ++i) {
    variables.push(ns.addVariable({
      componentOf: many,
      browseName: `V${i}`,
      nodeId: `s=Demo/Many/V${i}`,
      dataType: "Double",
      ...(value ? { value: value(i) } : {}),
    }));
  }
  await server.start();
  console.log(`listening on ${server.endpoints[0].port}`);
  process.on("SIGTERM", async () => {
    await server.shutdown(0);
    process.exit(0);
  });
  return { server, variables };
}

// A connected anonymous node-opcua client session (security `profile`, a
// name of kProfiles) and the index of the namespace (the demo namespace
// unless told) on that server.
export async function connectClient(url, pki, namespaceUri = kNamespaceUri, profile = "none") {
  const { OPCUAClient, MessageSecurityMode, SecurityPolicy } = await import("node-opcua-client");
  const { OPCUACertificateManager } = await import("node-opcua-certificate-manager");
  const client = OPCUAClient.create({
    endpointMustExist: false,
    securityMode: MessageSecurityMode[kProfiles[profile][1]],
    securityPolicy: SecurityPolicy[kProfiles[profile][0]],
    connectionStrategy: { maxRetry: 0 },
    requestedSessionTimeout: 600000,
    // A folder per client process: clients that create one certificate in
    // a shared folder at the same time read each other's half-written keys.
    clientCertificateManager: new OPCUACertificateManager({
      rootFolder: path.join(pki, `client-${process.pid}`),
      automaticallyAcceptUnknownCertificate: true,
    }),
  });
  await client.connect(url);
  const session = await client.createSession();
  const ns = (await session.readNamespaceArray()).indexOf(namespaceUri);
  if (ns < 0) throw new Error(`${url} has no namespace ${namespaceUri}`);
  return { client, session, ns };
}
