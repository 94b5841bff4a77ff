// Shared by the interop tests: starts opcua-demo-server on 127.0.0.1 with
// port 0 and makes node-opcua clients for it.
"use strict";
const { spawn } = require("node:child_process");
const { OPCUAClient } = require("node-opcua-client");

// Resolves with { child, endpoint } once the server accepts connections.
function startServer(args) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.env.DEMO_SERVER,
      ["--port", "0", "--bind", "127.0.0.1", "--host", "127.0.0.1", ...args],
      { stdio: ["ignore", "pipe", "inherit"] });
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = /listening on (\d+)/.exec(out);
      if (m) resolve({ child, endpoint: `opc.tcp://127.0.0.1:${m[1]}/` });
    });
    child.on("exit", (code) => reject(new Error(`demo server ended with ${code}`)));
  });
}

function client(options = {}) {
  return OPCUAClient.create({ endpointMustExist: false, connectionStrategy: { maxRetry: 0 }, ...options });
}

async function withSession(endpoint, fn, options) {
  const c = client(options);
  await c.connect(endpoint);
  const session = await c.createSession();
  try {
    return await fn(session, c);
  } finally {
    await session.close().catch(() => {});
    await c.disconnect();
  }
}

// Waits until `done()` (which may be async) holds, looking every 20 ms;
// fails with `what` after `ms`: a bound for a broken server, not a measure
// of speed, so generous enough for a loaded machine.
async function until(done, what, ms = 120000) {
  const end = Date.now() + ms;
  while (!(await done())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

module.exports = { startServer, client, withSession, until };
