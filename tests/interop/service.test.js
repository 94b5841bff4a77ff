// korvo as a Windows service, end to end on the simulated machine
// (KORVO_WINSIM): the real executable, copied into a folder with a blank in
// its name, installed with `korvo install`, started and stopped by
// korvo-test-sc as the SCM would, serving the test DA server (reached
// through the COM stand-in) to a node-opcua client. Run by CTest with KORVO,
// TEST_SC and TESTDA_LIB set.
"use strict";
const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const { spawnSync } = require("node:child_process");
const { AttributeIds } = require("node-opcua-client");
const { withSession, until } = require("./demo");

const NAMESPACE = "urn:korvo:test:service";
const SOURCE_KEY = ["SYSTEM", "CurrentControlSet", "Services", "EventLog", "Application", "korvo"];

// A simulated machine with the test DA server registered, korvo copied into
// "<top>/korvo bin/korvo" and its configuration in "<top>/korvo cfg/". A
// program planted at "<top>/korvo" is what an unquoted executable path would
// run first; it leaves a mark when it ever runs.
function machine({ eventlog = false, port = 0 } = {}) {
  const top = fs.mkdtempSync(path.join(os.tmpdir(), "korvo-svc-"));
  const sim = path.join(top, "machine");
  const bin = path.join(top, "korvo bin");
  const cfgDir = path.join(top, "korvo cfg");
  for (const d of [sim, bin, cfgDir]) fs.mkdirSync(d);
  fs.writeFileSync(path.join(sim, "elevated"), "");
  fs.writeFileSync(path.join(sim, "com-registry.ini"),
    "[{6A1C2F0E-5D3B-4C61-9E2A-0C0FFEE0DA40}]\n" +
    "progid      = Korvo.TestDA.1\n" +
    "description = test DA server\n" +
    "categories  = DA2 DA3\n" +
    `inproc      = ${process.env.TESTDA_LIB}\n` +
    "args        = tree=plant\n");
  const exe = path.join(bin, "korvo");
  fs.copyFileSync(process.env.KORVO, exe);
  fs.chmodSync(exe, 0o755);
  const planted = path.join(top, "korvo");
  const mark = path.join(top, "planted-ran");
  fs.writeFileSync(planted, `#!/bin/sh\ntouch '${mark}'\n`);
  fs.chmodSync(planted, 0o755);
  const logs = path.join(cfgDir, "logs");
  const config = path.join(cfgDir, "korvo.toml");
  fs.writeFileSync(config, `
log_level = "info"

[log]
dir = "${logs}"
eventlog = ${eventlog}

[da]
prog_id = "Korvo.TestDA.1"

[ua]
bind = "127.0.0.1"
host = "127.0.0.1"
port = ${port}
security = ["none"]
anonymous = true
namespace_uri = "${NAMESPACE}"
pki_dir = "${path.join(cfgDir, "pki")}"
`);
  return { top, sim, bin, exe, config, logs, mark, fallback: path.join(bin, "korvo-service.log") };
}

function environment(m) {
  const env = { ...process.env, NO_COLOR: "1", KORVO_WINSIM: m.sim };
  delete env.KORVO_LOG;
  return env;
}

function run(m, program, args) {
  const r = spawnSync(program, args, { cwd: path.dirname(m.config), env: environment(m), encoding: "utf8",
    timeout: 120000 });
  return { code: r.status, stdout: r.stdout, stderr: r.stderr };
}
const korvo = (m, ...args) => run(m, m.exe, args);
const sc = (m, ...args) => run(m, process.env.TEST_SC, args);

function installed(m) {
  const r = korvo(m, "install", "--config", m.config);
  assert.equal(r.code, 0, r.stderr);
  return r;
}

function started(m) {
  const start = sc(m, "start", "korvo");
  assert.equal(start.code, 0, start.stdout + start.stderr);
}

function waitFor(m, state) {
  const r = sc(m, "wait", "korvo", state, "60");
  assert.equal(r.code, 0, `korvo did not reach ${state}: ${r.stdout}${r.stderr}`);
}

// The service's record, as key/value pairs (null when there is none).
function record(m) {
  const file = path.join(m.sim, "services", "korvo.record");
  if (!fs.existsSync(file)) return null;
  const out = {};
  for (const line of fs.readFileSync(file, "utf8").split("\n")) {
    const eq = line.indexOf("=");
    if (eq > 0) out[line.slice(0, eq)] = line.slice(eq + 1).replace(/\\(.)/g, (_, c) =>
      c === "n" ? "\n" : c === "r" ? "\r" : c);
  }
  return out;
}

// The status journal: "STATE controls=0x5 win32=0 specific=0 checkpoint=0 wait=0".
function journal(m) {
  const file = path.join(m.sim, "services", "korvo.status");
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, "utf8").split("\n").filter((l) => l !== "");
}

function registryKey(m, parts) {
  let dir = path.join(m.sim, "registry", "HKLM");
  for (const part of parts) {
    if (!fs.existsSync(dir)) return null;
    const found = fs.readdirSync(dir).find((e) => e.toLowerCase() === part.toLowerCase());
    if (!found) return null;
    dir = path.join(dir, found);
  }
  return dir;
}

function logText(m) {
  if (!fs.existsSync(m.logs)) return "";
  return fs.readdirSync(m.logs).sort().map((f) => fs.readFileSync(path.join(m.logs, f), "utf8")).join("");
}

// The processes of this simulated machine: those with its KORVO_WINSIM.
function machineProcesses(m) {
  const marker = `\0KORVO_WINSIM=${m.sim}\0`;
  const pids = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    try {
      const env = fs.readFileSync(`/proc/${entry}/environ`, "utf8");
      if (`\0${env}`.includes(marker)) pids.push(Number(entry));
    } catch {
      // gone, or not ours
    }
  }
  return pids;
}

// Ends what the test left running, then removes the machine.
function cleanUp(m) {
  for (const pid of machineProcesses(m)) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {
      // already gone
    }
  }
  fs.rmSync(m.top, { recursive: true, force: true });
}

const TIME = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z /;

test("install writes the quoted command line, the Event Log source and the usual lines", () => {
  const m = machine();
  try {
    const r = installed(m);
    assert.equal(r.stdout,
      "Registered the Windows Event Log source 'korvo'.\n" +
      `Installed service 'korvo' (auto-start) using config ${m.config}\n` +
      "Start it with:  sc start korvo    (or net start korvo)\n" +
      "Logs go to the [log] dir in that config (default: a 'logs' folder beside it).\n" +
      "NOTE: the service runs as LocalSystem. A classic OPC DA server usually needs DCOM\n" +
      "launch/access rights for the running account; set its AppID identity in dcomcnfg,\n" +
      "or reinstall with --account and --password for a user that already has access.\n");
    assert.equal(r.stderr, "");
    const rec = record(m);
    assert.equal(rec.command_line, `"${m.exe}" service --config "${m.config}"`);
    assert.equal(rec.display_name, "korvo OPC DA to UA bridge");
    assert.equal(rec.start_type, "2");
    assert.ok(registryKey(m, SOURCE_KEY), "the Event Log source key is missing");
  } finally {
    cleanUp(m);
  }
});

test("the service serves the DA server, and uninstall stops and removes it", async () => {
  const m = machine({ eventlog: true });
  try {
    installed(m);
    started(m);
    waitFor(m, "RUNNING");
    // The log file is written behind: the line may follow RUNNING.
    let listening = null;
    await until(() => (listening = /OPC UA server listening on 127\.0\.0\.1:(\d+) /.exec(logText(m))),
      "the listening line", 30000);
    const endpoint = `opc.tcp://127.0.0.1:${listening[1]}/`;
    const value = await withSession(endpoint, async (s) => {
      const [ns] = await s.read([{ nodeId: "ns=0;i=2255", attributeId: AttributeIds.Value }]);
      const index = ns.value.value.indexOf(NAMESPACE);
      assert.ok(index > 0);
      return s.read({ nodeId: `ns=${index};s=Plant.Area1.Pump1.PV`, attributeId: AttributeIds.Value });
    });
    assert.equal(value.statusCode.value, 0, value.toString());
    assert.equal(value.value.value, 11);

    const events = () => {
      const file = path.join(m.sim, "application-events.log");
      if (!fs.existsSync(file)) return [];
      return fs.readFileSync(file, "utf8").split("\n").filter((l) => l.startsWith("korvo\t"));
    };
    await until(() => events().some((l) => l.includes("korvo service running")),
      "the Event Log entry of the running service", 30000);

    assert.equal(machineProcesses(m).length, 1);
    const r = korvo(m, "uninstall");
    assert.equal(r.code, 0, r.stderr);
    assert.equal(r.stdout, "Stopping 'korvo'...\nRemoved service 'korvo'.\n");
    // The stop shows its progress: STOP_PENDING with check points 1, 2, ...
    const reports = journal(m);
    const pending = reports.slice(2, -1);
    assert.ok(pending.length >= 1, reports.join("\n"));
    assert.deepEqual(reports, [
      "START_PENDING controls=0x0 win32=0 specific=0 checkpoint=0 wait=20000",
      "RUNNING controls=0x5 win32=0 specific=0 checkpoint=0 wait=0",
      ...pending.map((_, i) => `STOP_PENDING controls=0x0 win32=0 specific=0 checkpoint=${i + 1} wait=5000`),
      "STOPPED controls=0x0 win32=0 specific=0 checkpoint=0 wait=0",
    ]);
    await until(() => machineProcesses(m).length === 0, "the service process to end", 10000);
    assert.equal(record(m), null);
    assert.equal(registryKey(m, SOURCE_KEY), null);
    assert.match(logText(m).trimEnd().split("\n").pop(), /korvo service stopped$/);
    assert.ok(!fs.existsSync(m.fallback), "a fallback log was written");
    assert.ok(!fs.existsSync(m.mark), "the planted program ran");
  } finally {
    cleanUp(m);
  }
});

test("a service that cannot set up stops at once with its code", async (t) => {
  const cases = [
    { name: "configuration gone after the install", code: 1,
      prepare: (m) => fs.rmSync(m.config),
      failed: (m) => `loading ${m.config}: cannot read ${m.config}: ` },
    { name: "START_PENDING refused", code: 2,
      prepare: (m) => fs.writeFileSync(path.join(m.sim, "fail-next"), "SetServiceStatus 5 1\n"),
      failed: () => "reporting StartPending: Access is denied." },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const m = machine();
      try {
        installed(m);
        c.prepare(m);
        started(m);
        waitFor(m, "STOPPED");
        assert.deepEqual(journal(m), [`STOPPED controls=0x0 win32=1066 specific=${c.code} checkpoint=0 wait=0`]);
        const lines = fs.readFileSync(m.fallback, "utf8").split("\n").filter((l) => l !== "");
        assert.equal(lines.length, 1, lines.join("\n"));
        assert.match(lines[0], TIME);
        assert.ok(lines[0].replace(TIME, "").startsWith(`korvo service failed: ${c.failed(m)}`), lines[0]);
        await until(() => machineProcesses(m).length === 0, "the service process to end", 10000);
      } finally {
        cleanUp(m);
      }
    });
  }
});

test("a port that is taken stops the service with code 3 and says why", async () => {
  const blocker = net.createServer();
  await new Promise((resolve) => blocker.listen(0, "127.0.0.1", resolve));
  const port = blocker.address().port;
  const m = machine({ port });
  try {
    installed(m);
    started(m);
    waitFor(m, "STOPPED");
    assert.deepEqual(journal(m), [
      "START_PENDING controls=0x0 win32=0 specific=0 checkpoint=0 wait=20000",
      "STOPPED controls=0x0 win32=1066 specific=3 checkpoint=0 wait=0",
    ]);
    assert.match(logText(m), new RegExp(
      `ERROR .*korvo service stopped with error: cannot listen on 127\\.0\\.0\\.1:${port}: `));
    const lines = fs.readFileSync(m.fallback, "utf8").split("\n").filter((l) => l !== "");
    assert.equal(lines.length, 2, lines.join("\n"));
    assert.ok(lines[0].replace(TIME, "").startsWith(`stopped with error: cannot listen on 127.0.0.1:${port}: `),
      lines[0]);
    assert.ok(lines[1].replace(TIME, "").startsWith(`korvo service failed: cannot listen on 127.0.0.1:${port}: `),
      lines[1]);
  } finally {
    blocker.close();
    cleanUp(m);
  }
});

test("`korvo service` from a console cannot reach the SCM", () => {
  const m = machine();
  try {
    const r = korvo(m, "service", "--config", m.config);
    assert.equal(r.code, 1);
    assert.equal(r.stdout, "");
    assert.equal(r.stderr,
      "error: could not connect to the Service Control Manager: The service process could not " +
      "connect to the service controller. `korvo service` is launched by Windows; use " +
      "`sc start korvo` instead.\n");
  } finally {
    cleanUp(m);
  }
});

test("the program at the path's prefix before the blank never runs", () => {
  const m = machine();
  try {
    installed(m);
    started(m);
    waitFor(m, "RUNNING");
    assert.ok(!fs.existsSync(m.mark), "the planted program ran");
    const stop = sc(m, "stop", "korvo");
    assert.equal(stop.code, 0, stop.stdout + stop.stderr);
    waitFor(m, "STOPPED");
    assert.ok(!fs.existsSync(m.mark), "the planted program ran");
  } finally {
    cleanUp(m);
  }
});
