// Secure channel handshake benchmark: opcua-demo-server against a node-opcua
// server, both started here with the same security profiles. Run through
// bench/ua-handshake (which finds the Release build); by hand:
//
//   node bench/node/ua_handshake.mjs --demo build/release/opcua/demo/opcua-demo-server
//     [--crypto build/release/bench/bench_ua_crypto] [--clients 4] [--duration 10]
//     [--warmup 2] [--servers korvo,node-opcua] [--counts 1] [--threads N]
//     [--accept-loop-handshakes K]
//     [--security none,basic256sha256-sign-encrypt,aes256-sha256-rsapss-sign-encrypt]
//
// Every client is a process of its own (node-opcua-client) that connects and
// disconnects in a closed loop: Hello, OpenSecureChannel, CloseSecureChannel,
// no session. The server certificate is fetched once beforehand and given to
// the client, so no GetEndpoints round is counted. Both servers accept the
// clients' certificates. Per server and profile the run reports handshakes
// per second and the server process's CPU time per handshake (utime+stime
// from /proc/<pid>/stat over the measured window). With --crypto, the same
// run measures the private-key work a secured handshake needs on the server
// (two OAEP decryptions and one signature with its 2048-bit key, medians of
// five runs) and puts korvo's CPU per handshake beside it (goal: at most
// 1.5x). With --counts 1, the server's system calls (counted by perf, which
// costs a little CPU itself) and context switches per handshake are shown as
// well.
import { execFileSync } from "node:child_process";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { countSyscalls, cpuSeconds, forkClients, freePort, kernelCounts, kProfiles, measureWindow, options,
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
async function phase(server, o, profile) {
  const clients = forkClients(self, o.clients, (k) => [
    "client", "--url", server.url, "--pki", o.pki, "--profile", profile
  ], "ua_handshake");
  const { results, seconds, figures } = await measureWindow(clients, {
    warmup: o.warmup, duration: o.duration,
    begin: () => {
      const kernel0 = o.counts ? kernelCounts(server.pid) : null;
      const syscalls = o.counts ? countSyscalls(server.pid) : null;
      const cpu0 = cpuSeconds(server.pid);
      return async () => {
        const cpu = cpuSeconds(server.pid) - cpu0;
        if (!o.counts) return { cpu };
        const switches = kernelCounts(server.pid).switches - kernel0.switches;
        return { cpu, switches, ...(await syscalls()) };
      };
    },
  });
  const { cpu } = figures;
  const handshakes = results.reduce((s, r) => s + r.handshakes, 0);
  return {
    syscallsPerHandshake: figures.syscalls / handshakes,
    switchesPerHandshake: figures.switches / handshakes,
    server: server.name,
    profile,
    perSecond: handshakes / seconds,
    cpuUsPerHandshake: handshakes ? (cpu * 1e6) / handshakes : NaN,
    serverCores: cpu / seconds,
    handshakes,
    errors: results.reduce((s, r) => s + r.errors, 0),
  };
}

// The server's private-key work per secured handshake, in microseconds of
// CPU, by policy (bench_ua_crypto's 2048-bit figures). One short run of an
// RSA operation varies by 10-20 % from run to run on a shared machine; the
// median of five keeps the ratio from following that.
function privateKeyWork(crypto) {
  const out = execFileSync(crypto, ["--benchmark_filter=BM_Rsa(Decrypt|Sign)/[0-2]/2048$",
                                    "--benchmark_format=json", "--benchmark_min_time=0.3",
                                    "--benchmark_repetitions=5",
                                    "--benchmark_report_aggregates_only=true"],
                           { stdio: ["ignore", "pipe", "inherit"] });
  const us = {};
  for (const b of JSON.parse(out).benchmarks) {
    const m = /^BM_Rsa(Decrypt|Sign)\/(\d)\/2048$/.exec(b.run_name);
    const scale = { ns: 1e-3, us: 1, ms: 1e3 }[b.time_unit];
    if (m && b.aggregate_name === "median") us[`${m[1]}/${m[2]}`] = b.cpu_time * scale;
  }
  const work = (i) => 2 * us[`Decrypt/${i}`] + us[`Sign/${i}`];
  return { Basic256Sha256: work(0), Aes128_Sha256_RsaOaep: work(1), Aes256_Sha256_RsaPss: work(2) };
}

async function orchestrate(argv) {
  const o = options(argv, { demo: "", crypto: "", clients: 4, duration: 10, warmup: 2, counts: 0, threads: 0,
                            "accept-loop-handshakes": -1, servers: "korvo,node-opcua", pki: "",
                            security: "none,basic256sha256-sign-encrypt,aes256-sha256-rsapss-sign-encrypt" });
  if (!o.demo) {
    console.error("ua_handshake: --demo <path of opcua-demo-server> is required");
    process.exit(2);
  }
  const profiles = profileList(o.security);
  // Before any server runs: measured with the idle servers still beside it,
  // the same figure once came out a quarter higher.
  const work = o.crypto ? privateKeyWork(o.crypto) : null;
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
                `${o.duration} s measured after ${o.warmup} s warm-up; ` +
                `${os.cpus().length} CPUs (${os.cpus()[0].model}), load ${os.loadavg()[0].toFixed(1)}`);
    const all = {};
    for (const profile of profiles) {
      all[profile] = {};
      for (const s of servers) {
        const r = await phase(s, o, profile);
        all[profile][s.name] = r;
        console.log(`${r.server.padEnd(10)} ${profile.padEnd(34)} ${r.perSecond.toFixed(0).padStart(7)} handshakes/s ` +
                    `${r.cpuUsPerHandshake.toFixed(0).padStart(8)} us CPU/handshake  server ${r.serverCores.toFixed(2)} cores` +
                    (o.counts ? `  ${r.syscallsPerHandshake.toFixed(1)} syscalls, ` +
                                `${r.switchesPerHandshake.toFixed(1)} context switches/handshake` : "") +
                    `${r.errors ? `  ERRORS ${r.errors}` : ""}`);
      }
    }
    for (const profile of profiles) {
      const k = all[profile]["korvo"];
      const n = all[profile]["node-opcua"];
      const policy = kProfiles[profile][0];
      let line = `${profile}:`;
      if (k && work && policy !== "None") {
        line += ` private-key work ${work[policy].toFixed(0)} us; korvo / that ` +
                `${(k.cpuUsPerHandshake / work[policy]).toFixed(2)}x (goal <= 1.5x)`;
      }
      if (k && n) line += `; node-opcua / korvo CPU per handshake ${(n.cpuUsPerHandshake / k.cpuUsPerHandshake).toFixed(1)}x`;
      console.log(line);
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
