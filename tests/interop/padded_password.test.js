// User-name logins from a client that fills the encrypted password secret
// with zero bytes up to whole RSA blocks, as some UA client stacks do (OPC
// UA Part 4, 7.36.3 lets them). node-opcua never pads, so the secret is made
// here with node's crypto, RSA-OAEP with the certificate of the server's
// GetEndpoints, and put into node-opcua's ActivateSession in place of its
// own. Run by CTest with DEMO_SERVER set to opcua-demo-server.
"use strict";
const { test, after } = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const {
  OPCUAClient, MessageSecurityMode, SecurityPolicy, UserTokenType, AttributeIds,
} = require("node-opcua-client");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");
const { startServer } = require("./demo");

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "korvo-padded-"));
const servers = [];
after(() => {
  for (const s of servers) s.kill("SIGTERM");
  fs.rmSync(scratch, { recursive: true, force: true });
});

// The legacy secret: a 4-byte little-endian length of password and nonce,
// the password, the nonce, then zero bytes to the end of the last block,
// each block RSA-OAEP encrypted for `certificate` (DER).
function paddedSecret(certificate, oaepHash, password, nonce) {
  const key = new crypto.X509Certificate(certificate).publicKey;
  const keyBytes = key.asymmetricKeyDetails.modulusLength / 8;
  const hashBytes = crypto.createHash(oaepHash).digest().length;
  const block = keyBytes - 2 * hashBytes - 2;
  const secret = Buffer.concat([Buffer.alloc(4), Buffer.from(password, "utf-8"), nonce]);
  secret.writeUInt32LE(secret.length - 4, 0);
  const plain = Buffer.concat([secret, Buffer.alloc((block - (secret.length % block)) % block)]);
  const blocks = [];
  for (let at = 0; at < plain.length; at += block) {
    blocks.push(crypto.publicEncrypt(
      { key, padding: crypto.constants.RSA_PKCS1_OAEP_PADDING, oaepHash },
      plain.subarray(at, at + block)));
  }
  return { secret: Buffer.concat(blocks), padding: plain.length - secret.length };
}

// The token id "Demo/User" reads back after a padded login, or the status
// name of the refusal.
async function paddedLogin(endpoint, policy, mode, oaepHash, user, password) {
  const manager = new OPCUACertificateManager({
    rootFolder: fs.mkdtempSync(path.join(scratch, "client-")),
    automaticallyAcceptUnknownCertificate: true,
  });
  await manager.initialize();
  const c = OPCUAClient.create({
    endpointMustExist: false,
    connectionStrategy: { maxRetry: 0 },
    securityPolicy: policy,
    securityMode: mode,
    clientCertificateManager: manager,
  });
  let padding = 0;
  const own = c.createUserIdentityToken.bind(c);
  c.createUserIdentityToken = (context, info, callback) => own(context, info, (err, data) => {
    if (!err && info && info.type === UserTokenType.UserName) {
      const made = paddedSecret(context.endpoint.serverCertificate, oaepHash, password,
        context.serverNonce);
      data.userIdentityToken.password = made.secret;
      padding = made.padding;
    }
    callback(err, data);
  });
  try {
    await c.connect(endpoint);
    const session = await c.createSession({ type: UserTokenType.UserName, userName: user, password });
    try {
      const ns = (await session.readNamespaceArray()).indexOf("urn:korvo:demo");
      const v = await session.read({ nodeId: `ns=${ns};s=Demo/User`, attributeId: AttributeIds.Value });
      assert.ok(padding > 0, "the secret was padded");
      return v.value.value;
    } finally {
      await session.close().catch(() => {});
    }
  } catch (e) {
    const m = /Bad[A-Za-z]+/.exec(String(e.message));
    if (!m || padding === 0) throw e;
    return m[0];
  } finally {
    await c.disconnect();
  }
}

// Both RSA encryption schemes of the policies: a None channel's passwords
// travel under Basic256Sha256 (OAEP with SHA-1), Aes256_Sha256_RsaPss uses
// OAEP with SHA-256.
const PROFILES = [
  ["none", SecurityPolicy.None, MessageSecurityMode.None, "sha1"],
  ["aes256-sha256-rsapss-sign-encrypt", SecurityPolicy.Aes256_Sha256_RsaPss,
    MessageSecurityMode.SignAndEncrypt, "sha256"],
];

test("a padded password secret logs in, and a wrong one is refused as unpadded", async () => {
  const { child, endpoint } = await startServer([
    "--pki", path.join(scratch, "server"), "--security", PROFILES.map((p) => p[0]).join(","),
    "--trust-clients", "--user", "alice:pw-alice-1"]);
  servers.push(child);
  for (const [what, policy, mode, hash] of PROFILES) {
    assert.equal(await paddedLogin(endpoint, policy, mode, hash, "alice", "pw-alice-1"), "user1", what);
    assert.equal(await paddedLogin(endpoint, policy, mode, hash, "alice", "pw-alice-2"),
      "BadUserAccessDenied", `${what}: wrong password`);
  }
});
