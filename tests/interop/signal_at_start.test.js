// A signal sent the moment `korvo run` prints its listening line (as a
// script that waits for the line and then stops the bridge does) is taken
// by the bridge: an orderly stop, exit code 0, the DA worker stopped once.
// Many runs, a few at a time, since the window is short. Run by CTest with
// KORVO set to the executable.
"use strict";
const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { spawn } = require("node:child_process");

const TOML = `
[ua]
bind = "127.0.0.1"
host = "127.0.0.1"
port = 0
security = ["none"]
anonymous = true
namespace_uri = "urn:korvo:test:signal"
`;

// One run: the signal goes out from the handler of the output chunk that
// completes the listening line. Resolves to { code, signal, out }.
function runAndSignal(dir, signal) {
  return new Promise((resolve) => {
    const env = { ...process.env, NO_COLOR: "1" };
    delete env.KORVO_LOG;
    const child = spawn(process.env.KORVO, ["run", "--sim"], { cwd: dir, env });
    let out = "";
    let sent = false;
    const timer = setTimeout(() => child.kill("SIGKILL"), 60000);
    const take = (chunk) => {
      out += chunk;
      if (!sent && /OPC UA server listening on [^\n]*\n/.test(out)) {
        sent = true;
        child.kill(signal);
      }
    };
    child.stdout.on("data", take);
    child.stderr.on("data", take);
    child.on("close", (code, sig) => {
      clearTimeout(timer);
      resolve({ code, signal: sig, out, sent });
    });
  });
}

async function runsInBatches(signal, runs, batch) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "korvo-signal-"));
  fs.writeFileSync(path.join(dir, "korvo.toml"), TOML);
  const bad = [];
  try {
    for (let done = 0; done < runs; done += batch) {
      const results = await Promise.all(
        Array.from({ length: Math.min(batch, runs - done) }, () => runAndSignal(dir, signal)));
      for (const r of results) {
        const stops = (r.out.match(/DA worker stopped/g) || []).length;
        if (!r.sent || r.code !== 0 || stops !== 1) {
          bad.push(`exit ${r.code} signal ${r.signal}, ${stops} 'DA worker stopped' lines:\n${r.out}`);
        }
      }
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  assert.deepEqual(bad.slice(0, 3), [], `${bad.length} of ${runs} runs did not stop in order`);
}

test("SIGINT on the listening line stops the bridge in order, 50 runs out of 50", () =>
  runsInBatches("SIGINT", 50, 10));

test("SIGTERM on the listening line stops the bridge in order, 10 runs out of 10", () =>
  runsInBatches("SIGTERM", 10, 10));
