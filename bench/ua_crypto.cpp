// The cryptography of the secured OPC UA channels, per policy: RSA 2048 and
// 4096 private-key decryption and signing, public-key verification and
// encryption; AES-CBC plus HMAC-SHA256 on a 64 KiB chunk both ways; the
// P_SHA256 key derivation of one token.

#include <benchmark/benchmark.h>

#include "crypto/crypto.h"
#include "crypto/policy.h"

namespace {

using namespace opcua;
using namespace opcua::crypto;

struct Keys {
  explicit Keys(unsigned bits) : key(generate_rsa_key(bits)) {
    CertificateRequest r;
    r.common_name = "bench";
    r.not_before = Clock::now();
    r.not_after = Clock::now() + std::chrono::hours(24);
    cert = *create_certificate(r, *key);
  }
  PrivateKeyPtr key;
  CertificatePtr cert;
};

// Made on first use only, so that a run filtered to one size does not wait
// for the other's key generation (a 4096-bit key takes about a second).
const Keys& keys(unsigned bits) {
  if (bits == 2048) {
    static const Keys k2048(2048);
    return k2048;
  }
  static const Keys k4096(4096);
  return k4096;
}

const PolicyInfo& policy(std::int64_t index) {
  static const SecurityPolicy all[] = {SecurityPolicy::Basic256Sha256,
                                       SecurityPolicy::Aes128Sha256RsaOaep,
                                       SecurityPolicy::Aes256Sha256RsaPss};
  return *policy_info(all[index]);
}

void label(benchmark::State& state) {
  state.SetLabel(std::string(policy(state.range(0)).short_name) + " RSA " +
                 std::to_string(state.range(1)));
}

void BM_RsaDecrypt(benchmark::State& state) {
  const auto& p = policy(state.range(0));
  const auto& k = keys(static_cast<unsigned>(state.range(1)));
  const auto bits = k.key->bits();
  Bytes block(bits / 8), out(bits / 8);
  encrypt_block(*k.cert, p.encryption, random_bytes(max_plain_block(bits, p.encryption)),
                block.data());
  for (auto _ : state)
    benchmark::DoNotOptimize(decrypt_block(*k.key, p.encryption, block, out.data()));
  label(state);
}

void BM_RsaEncrypt(benchmark::State& state) {
  const auto& p = policy(state.range(0));
  const auto& k = keys(static_cast<unsigned>(state.range(1)));
  const auto bits = k.key->bits();
  Bytes out(bits / 8);
  const auto plain = random_bytes(max_plain_block(bits, p.encryption));
  for (auto _ : state)
    benchmark::DoNotOptimize(encrypt_block(*k.cert, p.encryption, plain, out.data()));
  label(state);
}

void BM_RsaSign(benchmark::State& state) {
  const auto& p = policy(state.range(0));
  const auto& k = keys(static_cast<unsigned>(state.range(1)));
  const auto data = random_bytes(1500);
  for (auto _ : state) benchmark::DoNotOptimize(sign(*k.key, p.signature, data));
  label(state);
}

void BM_RsaVerify(benchmark::State& state) {
  const auto& p = policy(state.range(0));
  const auto& k = keys(static_cast<unsigned>(state.range(1)));
  const auto data = random_bytes(1500);
  const auto sig = sign(*k.key, p.signature, data);
  for (auto _ : state) benchmark::DoNotOptimize(verify(*k.cert, p.signature, data, sig));
  label(state);
}

// One 64 KiB chunk: HMAC and encryption on the way out, decryption and HMAC
// verification on the way in.
void BM_SymmetricChunk(benchmark::State& state) {
  const auto& p = policy(state.range(0));
  const auto key = random_bytes(32 + p.encrypting_key_size + 16);
  const ByteView k(key);
  SymmetricCipher cipher(k.first(32), k.subspan(32, p.encrypting_key_size),
                         k.subspan(32 + p.encrypting_key_size, 16));
  auto chunk = random_bytes(65536);
  const std::size_t signed_size = chunk.size() - SymmetricCipher::kSignatureSize;
  for (auto _ : state) {
    cipher.sign({chunk.data(), signed_size}, chunk.data() + signed_size);
    cipher.encrypt(chunk.data(), chunk.size());
    cipher.decrypt(chunk.data(), chunk.size());
    benchmark::DoNotOptimize(
        cipher.verify({chunk.data(), signed_size}, chunk.data() + signed_size));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 65536);
  state.SetLabel(std::string(p.short_name));
}

void BM_PSha256Keys(benchmark::State& state) {
  const auto a = random_bytes(32), b = random_bytes(32);
  for (auto _ : state) {
    benchmark::DoNotOptimize(p_sha256(a, b, 80));
    benchmark::DoNotOptimize(p_sha256(b, a, 80));
  }
}

void rsa_args(benchmark::internal::Benchmark* b) {
  for (int p = 0; p < 3; ++p)
    for (int bits : {2048, 4096}) b->Args({p, bits});
}

BENCHMARK(BM_RsaDecrypt)->Apply(rsa_args);
BENCHMARK(BM_RsaSign)->Apply(rsa_args);
BENCHMARK(BM_RsaVerify)->Apply(rsa_args);
BENCHMARK(BM_RsaEncrypt)->Apply(rsa_args);
BENCHMARK(BM_SymmetricChunk)->DenseRange(0, 2);
BENCHMARK(BM_PSha256Keys);

}  // namespace

BENCHMARK_MAIN();
