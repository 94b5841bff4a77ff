// Secured channels and user-name logins of korvo's OPC UA stack against
// node-opcua-client: every endpoint profile, the client certificate trust
// decision and channel token renewal under load. Run by CTest with
// DEMO_SERVER set to opcua-demo-server.
"use strict";
const { test, after } = require("node:test");
const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const {
  OPCUAClient, MessageSecurityMode, SecurityPolicy, UserTokenType, AttributeIds,
} = require("node-opcua-client");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");
const { until } = require("./demo");

const PASSWORDS = ["pw-alice-1", "pw-bob-2"];
const USERS = ["--user", `alice:${PASSWORDS[0]}`, "--user", `bob:${PASSWORDS[1]}`];
const PROFILES = [
  ["none", SecurityPolicy.None, MessageSecurityMode.None],
  ["basic256sha256-sign", SecurityPolicy.Basic256Sha256, MessageSecurityMode.Sign],
  ["basic256sha256-sign-encrypt", SecurityPolicy.Basic256Sha256, MessageSecurityMode.SignAndEncrypt],
  ["aes128-sha256-rsaoaep-sign-encrypt", SecurityPolicy.Aes128_Sha256_RsaOaep, MessageSecurityMode.SignAndEncrypt],
  ["aes256-sha256-rsapss-sign-encrypt", SecurityPolicy.Aes256_Sha256_RsaPss, MessageSecurityMode.SignAndEncrypt],
];
const ALL = PROFILES.map((p) => p[0]).join(",");

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "korvo-security-"));
const servers = [];
let stderr = "";  // of every server, for the password check at the end

// Starts a demo server at trace level with a certificate store of its own.
function startServer(args) {
  const pki = path.join(scratch, `server-${servers.length}`);
  return new Promise((resolve, reject) => {
    const child = spawn(process.env.DEMO_SERVER,
      ["--port", "0", "--bind", "127.0.0.1", "--host", "127.0.0.1", "--pki", pki, "--log", "trace", ...args],
      { stdio: ["ignore", "pipe", "pipe"] });
    servers.push(child);
    child.stderr.on("data", (chunk) => { stderr += chunk; });
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = /listening on (\d+)/.exec(out);
      if (m) resolve({ child, pki, endpoint: `opc.tcp://127.0.0.1:${m[1]}/` });
    });
    child.on("exit", (code) => reject(new Error(`demo server ended with ${code}`)));
  });
}

// A client certificate store of its own, which accepts the server.
let clientStores = 0;
async function certificateManager() {
  const m = new OPCUACertificateManager({
    rootFolder: path.join(scratch, `client-${clientStores++}`),
    automaticallyAcceptUnknownCertificate: true,
  });
  await m.initialize();
  return m;
}

async function connect(endpoint, policy, mode, manager, extra = {}) {
  const c = OPCUAClient.create({
    endpointMustExist: false,
    connectionStrategy: { maxRetry: 0 },
    securityPolicy: policy,
    securityMode: mode,
    clientCertificateManager: manager,
    ...extra,
  });
  await c.connect(endpoint);
  return c;
}

function identity(user, password) {
  return user === undefined ? { type: UserTokenType.Anonymous }
    : { type: UserTokenType.UserName, userName: user, password };
}

// The outcome of one login: the token id "Demo/User" reads back, or the
// status name of the refusal.
async function login(endpoint, profile, manager, user, password) {
  const [, policy, mode] = profile;
  let c;
  try {
    c = await connect(endpoint, policy, mode, manager);
    const session = await c.createSession(identity(user, password));
    try {
      const ns = (await session.readNamespaceArray()).indexOf("urn:korvo:demo");
      const v = await session.read({ nodeId: `ns=${ns};s=Demo/User`, attributeId: AttributeIds.Value });
      return v.value.value;
    } finally {
      await session.close().catch(() => {});
    }
  } catch (e) {
    const m = /Bad[A-Za-z]+/.exec(String(e.message));
    return m ? m[0] : String(e.message);
  } finally {
    if (c) await c.disconnect();
  }
}

after(() => {
  for (const s of servers) s.kill("SIGTERM");
  fs.rmSync(scratch, { recursive: true, force: true });
});

for (const anonymous of [true, false]) {
  test(`every profile with anonymous ${anonymous ? "on" : "off"} and user names`, async () => {
    const { endpoint } = await startServer(
      ["--security", ALL, "--trust-clients", ...USERS, ...(anonymous ? [] : ["--no-anonymous"])]);
    const manager = await certificateManager();
    for (const profile of PROFILES) {
      const what = profile[0];
      assert.equal(await login(endpoint, profile, manager),
        anonymous ? "ANONYMOUS" : "Cannot find ANONYMOUS user token policy in end point description",
        `${what}: anonymous`);
      assert.equal(await login(endpoint, profile, manager, "alice", PASSWORDS[0]), "user1", `${what}: alice`);
      assert.equal(await login(endpoint, profile, manager, "bob", PASSWORDS[1]), "user2", `${what}: bob`);
      assert.equal(await login(endpoint, profile, manager, "alice", PASSWORDS[1]), "BadUserAccessDenied",
        `${what}: wrong password`);
      assert.equal(await login(endpoint, profile, manager, "carol", PASSWORDS[0]), "BadUserAccessDenied",
        `${what}: unknown user`);
    }
  });
}

test("the endpoints carry the certificate and say how passwords travel", async () => {
  const { endpoint } = await startServer(["--security", ALL, ...USERS]);
  const c = OPCUAClient.create({ endpointMustExist: false, connectionStrategy: { maxRetry: 0 } });
  await c.connect(endpoint);
  try {
    const endpoints = await c.getEndpoints();
    assert.equal(endpoints.length, 5);
    for (const e of endpoints) {
      assert.ok(e.serverCertificate && e.serverCertificate.length > 500);
      const user = e.userIdentityTokens.find((t) => t.tokenType === UserTokenType.UserName);
      const expected = e.securityMode === MessageSecurityMode.None ? SecurityPolicy.Basic256Sha256
        : e.securityMode === MessageSecurityMode.Sign ? e.securityPolicyUri : null;
      assert.equal(user.securityPolicyUri || null, expected, e.securityPolicyUri);
    }
    assert.deepEqual(endpoints.map((e) => e.securityLevel), [0, 4, 14, 12, 15]);
  } finally {
    await c.disconnect();
  }
});

test("an untrusted client certificate is kept, and trusted once moved", async () => {
  const { endpoint, pki } = await startServer(["--security", "basic256sha256-sign-encrypt"]);
  const manager = await certificateManager();
  const profile = PROFILES[2];
  const refused = await login(endpoint, profile, manager);
  assert.notEqual(refused, "ANONYMOUS");
  const rejected = path.join(pki, "rejected", "certs");
  const files = fs.readdirSync(rejected);
  assert.equal(files.length, 1);
  assert.match(files[0], /^[0-9a-f]{40}\.der$/);
  fs.renameSync(path.join(rejected, files[0]), path.join(pki, "trusted", "certs", files[0]));
  assert.equal(await login(endpoint, profile, manager), "ANONYMOUS");
});

test("an auto-trusting server accepts a new client without keeping it", async () => {
  const { endpoint, pki } = await startServer(["--security", "aes256-sha256-rsapss-sign-encrypt", "--trust-clients"]);
  assert.equal(await login(endpoint, PROFILES[4], await certificateManager()), "ANONYMOUS");
  assert.deepEqual(fs.readdirSync(path.join(pki, "trusted", "certs")), []);
  assert.deepEqual(fs.readdirSync(path.join(pki, "rejected", "certs")), []);
});

// Four-second tokens: node-opcua drops a token's keys a quarter of its
// lifetime after it ran out, measured when it gets round to decoding a
// message; a client busy with four large reads on a loaded machine decodes
// responses more than half a second late.
test("channel tokens renew under a continuous read load", async () => {
  const { endpoint } = await startServer(
    ["--security", "basic256sha256-sign-encrypt", "--trust-clients", "--vars", "1000", "--min-token-lifetime", "4000"]);
  const c = await connect(endpoint, SecurityPolicy.Basic256Sha256, MessageSecurityMode.SignAndEncrypt,
    await certificateManager(), { defaultSecureTokenLifetime: 4000 });
  let renewals = 0;
  c.on("security_token_renewed", () => { renewals++; });
  const session = await c.createSession();
  try {
    const ns = (await session.readNamespaceArray()).indexOf("urn:korvo:demo");
    const nodes = Array.from({ length: 1000 },
      (_, i) => ({ nodeId: `ns=${ns};s=Demo/Many/V${i}`, attributeId: AttributeIds.Value }));
    let reads = 0;
    let stop = false;
    const worker = async () => {
      while (!stop) {
        const values = await session.read(nodes);
        assert.equal(values.length, 1000);
        for (const v of values) assert.equal(v.statusCode.name, "Good");
        reads++;
      }
    };
    const workers = [worker(), worker(), worker(), worker()];
    await until(() => renewals >= 3, "three token renewals", 60000).finally(() => { stop = true; });
    await Promise.all(workers);
    assert.ok(reads > 0);
  } finally {
    await session.close().catch(() => {});
    await c.disconnect();
  }
});

test("no password reaches the server's log", async () => {
  for (const p of PASSWORDS) assert.ok(!stderr.includes(p), "a password was logged");
  assert.ok(stderr.length > 0, "the servers logged at trace level");
});
