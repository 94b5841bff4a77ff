// Idle-session memory benchmark: opcua-demo-server against a node-opcua
// server, both started here side by side. By hand:
//
//   node bench/node/ua_sessions.mjs --demo build/release/opcua/demo/opcua-demo-server
//     [--sessions 1000] [--servers korvo,node-opcua]
//
// One client process (node-opcua-client) opens --sessions connections, each
// with an activated anonymous session (security None), and leaves them idle.
// Per server the run reports the server's resident memory per idle session
// (VmRSS with all sessions held less VmRSS after the first 20, over the
// others) and the server CPU time per session opened.
import os from "node:os";
import { fileURLToPath } from "node:url";

import { connectClient, cpuSeconds, endClients, forkClients, freePort, options, residentBytes,
         runFolder, sleep, startNodeOpcuaServer, startServer } from "./load_util.mjs";

const self = fileURLToPath(import.meta.url);

async function nodeServer(argv) {
  const o = options(argv, { port: 0, pki: "", connections: 1100 });
  await startNodeOpcuaServer({ port: o.port, vars: 100, pki: o.pki, connections: o.connections });
}

// Holds `count` sessions; answers "open" with the time taken.
async function client(argv) {
  const o = options(argv, { url: "", pki: "" });
  const held = [];
  process.on("message", async (m) => {
    if (m.type === "open") {
      for (let i = 0; i < m.count; ++i) held.push(await connectClient(o.url, o.pki));
      process.send({ type: "opened" });
    } else if (m.type === "exit") {
      for (const h of held) {
        await h.session.close().catch(() => {});
        await h.client.disconnect().catch(() => {});
      }
      process.exit(0);
    }
  });
  process.send({ type: "ready" });
}

async function measure(server, o) {
  const clients = forkClients(self, 1, () => ["client", "--url", server.url, "--pki", o.pki],
                              "ua_sessions");
  const { child, next } = clients[0];
  await next();
  child.send({ type: "open", count: 20 });
  await next();
  await sleep(1000);
  const rss0 = residentBytes(server.pid);
  const cpu0 = cpuSeconds(server.pid);
  const measured = o.sessions - 20;
  child.send({ type: "open", count: measured });
  await next();
  const cpu1 = cpuSeconds(server.pid);
  await sleep(2000);
  const rss1 = residentBytes(server.pid);
  await endClients(clients);
  return { kibPerSession: (rss1 - rss0) / 1024 / measured,
           msCpuPerSession: ((cpu1 - cpu0) * 1000) / measured };
}

async function orchestrate(argv) {
  const o = options(argv, { demo: "", sessions: 1000, servers: "korvo,node-opcua", pki: "" });
  const { pki, servers, stop } = runFolder("ua-sessions");
  o.pki = pki;
  const wanted = o.servers.split(",");
  if (wanted.includes("korvo")) {
    servers.push(await startServer("korvo", o.demo, ["--port", "0", "--bind", "127.0.0.1",
                                                     "--host", "127.0.0.1", "--vars", "100"]));
  }
  if (wanted.includes("node-opcua")) {
    servers.push(await startServer("node-opcua", process.execPath,
                                   [self, "node-server", "--port", String(await freePort()),
                                    "--pki", pki, "--connections", String(o.sessions + 100)]));
  }
  console.log(`ua_sessions: ${o.sessions} idle sessions, one connection each; load average ` +
              `${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} CPUs`);
  for (const s of servers) {
    const r = await measure(s, o);
    console.log(`${s.name.padEnd(10)} ${r.kibPerSession.toFixed(1).padStart(7)} KiB resident per idle session ` +
                `${r.msCpuPerSession.toFixed(2).padStart(7)} ms server CPU per session opened`);
  }
  stop();
  process.exit(0);
}

const role = process.argv[2];
if (role === "client") await client(process.argv.slice(3));
else if (role === "node-server") await nodeServer(process.argv.slice(3));
else await orchestrate(process.argv.slice(2));
