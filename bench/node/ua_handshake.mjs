// Secure channel handshake benchmark: opcua-demo-server against a node-opcua
// server, both started here with the same security profiles. Run through
// bench/ua-handshake (which finds the Release build); by hand:
//
//   node bench/node/ua_handshake.mjs --demo build/release/opcua/demo/opcua-demo-server
//     [--crypto build/release/bench/bench_ua_crypto] [--clients 4] [--duration 10]
//     [--warmup 2] [--rounds 1] [--servers korvo,node-opcua] [--counts 1] [--threads N]
//     [--accept-loop-handshakes K]
//     [--security none,basic256sha256-sign-encrypt,aes256-sha256-rsapss-sign-encrypt]
//
// Every client is a process of its own (node-opcua-client) that connects and
// disconnects in a closed loop: Hello, OpenSecureChannel, CloseSecureChannel,
// no session. The server certificate is fetched once beforehand and given to
// the client, so no GetEndpoints round is counted. Both servers accept the
// clients' certificates. Per server and profile a window reports handshakes
// per second and the server process's CPU time per handshake (utime+stime
// from /proc/<pid>/stat over the measured window). With --counts 1, the
// server's system time, system calls (counted by perf, which costs a little
// CPU itself) and context switches per handshake are shown as well.
//
// With --crypto, korvo's CPU per handshake is set beside the private-key
// work a secured handshake needs on the server: two OAEP decryptions and one
// signature with its 2048-bit key, from bench_ua_crypto (goal: at most
// 1.5x). On a shared machine that reference is as noisy as the window it is
// compared with: one RSA operation varies by 10-20 % between back-to-back
// runs and takes a sixth longer while the other CPUs are busy, and a
// reference taken once, minutes away from the windows, put the ratio of one
// binary anywhere between 1.4x and 1.75x. So each korvo window is bracketed
// by its own reference: the key work is measured right before the window and
// right after it (both times with the servers up and the clients started but
// idle), and the window's ratio is its CPU per handshake over the mean of the
// two, so that a drift of the host's speed during the window moves both sides
// alike. --rounds N repeats every window N times (the servers keep running);
// the summary gives, per server and profile, the median over the rounds, and
// per profile the median ratio with its smallest and largest, so that one
// disturbed round does not set the figure.
//
// The reference is taken on every CPU in turn and averaged, because on a
// virtual machine the CPUs differ in speed (here one to three of eight at a
// time ran RSA a fifth slower than the rest) and the server's threads run on
// all of them; a reference on one CPU came out fast or slow by the luck of
// where it landed. What neither the bracket nor that can take out: the
// server's handshake slows more with the host's load than a tight RSA loop
// does (its kernel-side TCP work and its memory traffic suffer most from the
// neighbours), and its threads do not spend equal time on every CPU. So one
// round's ratio still strays by a tenth or so: read the median of eleven
// rounds (--rounds 11 --duration 6), taken on a quiet host (each round shows
// the load as it begins).
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { countSyscalls, cpuTimes, forkClients, freePort, kernelCounts, kProfiles, measureWindow, options,
         profileList, runFolder, serveLoadClient, startNodeOpcuaServer, startServer } from "./load_util.mjs";

const self = fileURLToPath(import.meta.url);

// ---------------------------------------------------------------- node-opcua server
async function nodeServer(argv) {
  const o = options(argv, { port: 0, pki: "", security: "none" });
  await startNodeOpcuaServer({ port: o.port, vars: 10, pki: o.pki, profiles: profileList(o.security) });
}

// ---------------------------------------------------------------- client
async function client(argv) {
  const o = options(argv, { url: "", pki: "", profile: "none" });
  const { OPCUAClient, MessageSecurityMode, SecurityPolicy } = await import("node-opcua-client");
  const { OPCUACertificateManager } = await import("node-opcua-certificate-manager");
  const [policyName, modeName] = kProfiles[o.profile];
  const manager = new OPCUACertificateManager({
    rootFolder: path.join(o.pki, `client-${process.pid}`),
    automaticallyAcceptUnknownCertificate: true,
  });
  await manager.initialize();
  const settings = {
    endpointMustExist: false,
    securityMode: MessageSecurityMode[modeName],
    securityPolicy: SecurityPolicy[policyName],
    connectionStrategy: { maxRetry: 0 },
    clientCertificateManager: manager,
  };
  // The server certificate, once, from the endpoints of a None channel.
  let serverCertificate;
  if (modeName !== "None") {
    const probe = OPCUAClient.create({ ...settings, securityMode: MessageSecurityMode.None,
                                       securityPolicy: SecurityPolicy.None });
    await probe.connect(o.url);
    const endpoints = await probe.getEndpoints();
    await probe.disconnect();
    const e = endpoints.find((x) => x.securityPolicyUri === SecurityPolicy[policyName] &&
                                    x.securityMode === MessageSecurityMode[modeName]);
    if (!e) throw new Error(`${o.url} offers no ${o.profile} endpoint`);
    serverCertificate = e.serverCertificate;
  }
  const c = OPCUAClient.create({ ...settings, serverCertificate });

  serveLoadClient({
    fresh: () => ({ handshakes: 0, errors: 0 }),
    step: async (counting) => {
      try {
        await c.connect(o.url);
        await c.disconnect();
        const counts = counting();
        if (counts) ++counts.handshakes;
      } catch (e) {
        const counts = counting();
        if (counts && ++counts.errors === 1) console.error(`ua_handshake: ${o.profile}: ${e.message}`);
        await c.disconnect().catch(() => {});
      }
    },
  });
}

// ---------------------------------------------------------------- orchestrator
// One measured window of `server` with `profile`. `reference()`, when
// given, is measured right before and right after the window, with the
// clients started but idle; its two figures come back as `reference`.
async function phase(server, o, profile, reference = null) {
  const clients = forkClients(self, o.clients, (k) => [
    "client", "--url", server.url, "--pki", o.pki, "--profile", profile
  ], "ua_handshake");
  const bracket = [];
  let load;
  const { results, seconds, figures } = await measureWindow(clients, {
    warmup: o.warmup, duration: o.duration,
    before: () => { if (reference) bracket.push(reference()); },
    after: () => { if (reference) bracket.push(reference()); },
    begin: () => {
      load = os.loadavg()[0];
      const kernel0 = o.counts ? kernelCounts(server.pid) : null;
      const syscalls = o.counts ? countSyscalls(server.pid) : null;
      const cpu0 = cpuTimes(server.pid);
      return async () => {
        const now = cpuTimes(server.pid);
        const cpu = now.user + now.system - cpu0.user - cpu0.system;
        if (!o.counts) return { cpu };
        const switches = kernelCounts(server.pid).switches - kernel0.switches;
        return { cpu, system: now.system - cpu0.system, switches, ...(await syscalls()) };
      };
    },
  });
  const { cpu } = figures;
  const handshakes = results.reduce((s, r) => s + r.handshakes, 0);
  return {
    load,
    systemUsPerHandshake: (figures.system * 1e6) / handshakes,
    syscallsPerHandshake: figures.syscalls / handshakes,
    switchesPerHandshake: figures.switches / handshakes,
    server: server.name,
    profile,
    perSecond: handshakes / seconds,
    cpuUsPerHandshake: handshakes ? (cpu * 1e6) / handshakes : NaN,
    serverCores: cpu / seconds,
    handshakes,
    errors: results.reduce((s, r) => s + r.errors, 0),
    reference: reference ? bracket : null,
  };
}

const kKeyPolicies = ["Basic256Sha256", "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss"];

// The server's private-key work per secured handshake of `policy`, in
// microseconds of CPU: two decryptions and one signature (bench_ua_crypto's
// 2048-bit figures). The server's threads run on whichever CPUs the kernel
// gives them, and on a virtual machine the CPUs differ in speed from one
// minute to the next (here one to three of eight ran RSA a fifth slower than
// the rest), so a reference taken on one CPU lands on a fast or a slow one
// by chance. It is taken on every CPU in turn instead (a short run pinned to
// each, medians of three), and their mean is the figure.
function privateKeyWork(crypto, policy) {
  const index = kKeyPolicies.indexOf(policy);
  const args = [`--benchmark_filter=BM_Rsa(Decrypt|Sign)/${index}/2048$`, "--benchmark_format=json",
                "--benchmark_min_time=0.02", "--benchmark_repetitions=3",
                "--benchmark_report_aggregates_only=true"];
  const run = (cpu) => {
    const [file, argv] = cpu === null ? [crypto, args] : ["taskset", ["-c", String(cpu), crypto, ...args]];
    const out = execFileSync(file, argv, { stdio: ["ignore", "pipe", "inherit"] });
    const us = {};
    for (const b of JSON.parse(out).benchmarks) {
      const m = /^BM_Rsa(Decrypt|Sign)\/\d\/2048$/.exec(b.run_name);
      const scale = { ns: 1e-3, us: 1, ms: 1e3 }[b.time_unit];
      if (m && b.aggregate_name === "median") us[m[1]] = b.cpu_time * scale;
    }
    if (!(us.Decrypt > 0 && us.Sign > 0)) throw new Error(`${crypto} gave no 2048-bit figures for ${policy}`);
    return 2 * us.Decrypt + us.Sign;
  };
  let figures;
  try {
    figures = allowedCpus().map(run);
  } catch (e) {
    if (e.code !== "ENOENT") throw e;
    figures = [run(null)];  // no taskset here: one run wherever it lands
  }
  return figures.reduce((a, b) => a + b, 0) / figures.length;
}

// The CPUs this process may run on (and so the server and the reference).
function allowedCpus() {
  let status = "";
  try {
    status = readFileSync("/proc/self/status", "utf8");
  } catch {}
  const list = /Cpus_allowed_list:\s*(\S+)/.exec(status)?.[1];
  if (!list) return os.cpus().map((_, i) => i);
  return list.split(",").flatMap((part) => {
    const [a, b = a] = part.split("-").map(Number);
    return Array.from({ length: b - a + 1 }, (_, i) => a + i);
  });
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const h = s.length >> 1;
  return s.length % 2 ? s[h] : (s[h - 1] + s[h]) / 2;
};

// One line of a window's figures, or of their medians over the rounds.
function figureLine(lead, r, counts) {
  return `${lead}${r.server.padEnd(10)} ${r.profile.padEnd(34)} ${r.perSecond.toFixed(0).padStart(7)} handshakes/s ` +
         `${r.cpuUsPerHandshake.toFixed(0).padStart(8)} us CPU/handshake  server ${r.serverCores.toFixed(2)} cores` +
         (counts ? `  ${r.systemUsPerHandshake.toFixed(0)} us of it system, ` +
                   `${r.syscallsPerHandshake.toFixed(1)} syscalls, ` +
                   `${r.switchesPerHandshake.toFixed(1)} context switches/handshake` : "") +
         (r.reference ? `  key work ${r.reference.map((x) => x.toFixed(0)).join("/")} us before/after, ` +
                        `${r.ratio.toFixed(2)}x` : "") +
         (r.errors ? `  ERRORS ${r.errors}` : "");
}

const kMedianFigures = ["perSecond", "cpuUsPerHandshake", "serverCores", "systemUsPerHandshake", "syscallsPerHandshake",
                        "switchesPerHandshake"];

async function orchestrate(argv) {
  const o = options(argv, { demo: "", crypto: "", clients: 4, duration: 10, warmup: 2, rounds: 1, counts: 0,
                            threads: 0, "accept-loop-handshakes": -1, servers: "korvo,node-opcua", pki: "",
                            security: "none,basic256sha256-sign-encrypt,aes256-sha256-rsapss-sign-encrypt" });
  if (!o.demo) {
    console.error("ua_handshake: --demo <path of opcua-demo-server> is required");
    process.exit(2);
  }
  if (!(Number.isInteger(o.rounds) && o.rounds >= 1)) {
    console.error("ua_handshake: --rounds takes a whole number of at least 1");
    process.exit(2);
  }
  const profiles = profileList(o.security);
  const { pki, servers, stop } = runFolder("ua-handshake");
  o.pki = pki;
  const wanted = o.servers.split(",");
  try {
    if (wanted.includes("korvo")) {
      servers.push(await startServer("korvo", o.demo, ["--port", "0", "--bind", "127.0.0.1",
                                                       "--host", "127.0.0.1", "--security", o.security,
                                                       "--trust-clients", "--pki", path.join(pki, "korvo"),
                                                       ...(o.threads ? ["--threads", String(o.threads)] : []),
                                                       ...(o["accept-loop-handshakes"] >= 0
                                                           ? ["--accept-loop-handshakes",
                                                              String(o["accept-loop-handshakes"])]
                                                           : [])]));
    }
    if (wanted.includes("node-opcua")) {
      servers.push(await startServer("node-opcua", process.execPath,
                                     [self, "node-server", "--port", String(await freePort()),
                                      "--pki", pki, "--security", o.security]));
    }
    console.log(`ua_handshake: ${o.clients} client processes connecting and disconnecting, ` +
                `${o.duration} s measured after ${o.warmup} s warm-up` +
                `${o.rounds > 1 ? `, ${o.rounds} rounds` : ""}; ` +
                `${os.cpus().length} CPUs (${os.cpus()[0].model}), load ${os.loadavg()[0].toFixed(1)}`);
    // all[profile][server]: one window's figures per round.
    const all = Object.fromEntries(profiles.map((p) => [p, Object.fromEntries(servers.map((s) => [s.name, []]))]));
    for (let round = 1; round <= o.rounds; ++round) {
      if (o.rounds > 1) console.log(`round ${round}, load ${os.loadavg()[0].toFixed(1)}`);
      for (const profile of profiles) {
        const policy = kProfiles[profile][0];
        for (const s of servers) {
          const reference = s.name === "korvo" && o.crypto && policy !== "None"
                            ? () => privateKeyWork(o.crypto, policy) : null;
          const r = await phase(s, o, profile, reference);
          if (r.reference) {
            r.work = (r.reference[0] + r.reference[1]) / 2;
            r.ratio = r.cpuUsPerHandshake / r.work;
          }
          all[profile][s.name].push(r);
          console.log(figureLine(o.rounds > 1 ? "   " : "", r, o.counts));
        }
      }
    }
    if (o.rounds > 1) {
      const loads = Object.values(all).flatMap((byServer) => Object.values(byServer).flat()).map((r) => r.load);
      console.log(`medians over ${o.rounds} rounds (load ${Math.min(...loads).toFixed(1)}-` +
                  `${Math.max(...loads).toFixed(1)} as the windows opened):`);
      for (const profile of profiles) {
        for (const s of servers) {
          const rs = all[profile][s.name];
          const m = Object.fromEntries(kMedianFigures.map((key) => [key, median(rs.map((r) => r[key]))]));
          const errors = rs.reduce((n, r) => n + r.errors, 0);
          console.log(figureLine("   ", { server: s.name, profile, ...m, errors }, o.counts));
        }
      }
    }
    for (const profile of profiles) {
      const k = all[profile]["korvo"];
      const n = all[profile]["node-opcua"];
      const parts = [];
      if (k && k[0].reference) {
        const ratios = k.map((r) => r.ratio);
        parts.push(`private-key work ${median(k.map((r) => r.work)).toFixed(0)} us; korvo / that ` +
                   `${median(ratios).toFixed(2)}x` +
                   (o.rounds > 1 ? ` median, ${Math.min(...ratios).toFixed(2)}x-${Math.max(...ratios).toFixed(2)}x ` +
                                   `over the rounds` : "") +
                   " (goal <= 1.5x)");
      }
      // Round by round: the two servers' windows of a round ran back to back.
      if (k && n) {
        parts.push("node-opcua / korvo CPU per handshake " +
                   `${median(k.map((r, i) => n[i].cpuUsPerHandshake / r.cpuUsPerHandshake)).toFixed(1)}x`);
      }
      if (parts.length) console.log(`${profile}: ${parts.join("; ")}`);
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
