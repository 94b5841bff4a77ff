// The legacy password secret: what decrypts to a password and what does not.

#include "server/authenticator.h"

#include <gtest/gtest.h>

#include <functional>
#include <string_view>

#include "../crypto/crypto_fixture.h"

namespace opcua::server {
namespace {

using crypto::Bytes;
using crypto::EncryptionScheme;

// A secret's plain bytes: the length field (password and nonce, changed by
// `length_change`), the password, the nonce and `padding` zero bytes.
Bytes legacy_plain(std::string_view password, const Bytes& nonce, std::size_t padding = 0,
                   std::int64_t length_change = 0) {
  // Computed in 64 bits so a negative change cannot wrap before the cast. For example, "secret-1"
  // with a 32-byte nonce gives 8 + 32 = 40, and a change of +1 gives 41.
  const auto length = static_cast<std::uint32_t>(
      static_cast<std::int64_t>(password.size() + nonce.size()) + length_change);
  Bytes plain;
  // Little-endian: byte i holds bits 8i to 8i+7, so 40 is written as 40, 0, 0, 0.
  for (int i = 0; i < 4; ++i) plain.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  plain.insert(plain.end(), password.begin(), password.end());
  plain.insert(plain.end(), nonce.begin(), nonce.end());
  plain.resize(plain.size() + padding, 0);
  return plain;
}

Bytes seal(const crypto::Certificate& server, EncryptionScheme scheme, const Bytes& plain) {
  // Cuts the plain bytes into chunks of the largest size the key and scheme accept, encrypts each
  // into one block of key_bits / 8 bytes and concatenates them, so a long secret spans several
  // blocks.
  const std::size_t block = crypto::max_plain_block(server.key_bits, scheme);
  Bytes out;
  for (std::size_t at = 0; at < plain.size(); at += block) {
    Bytes cipher(server.key_bits / 8);
    // A failure fails the test, but the zero-filled block is still appended.
    EXPECT_TRUE(crypto::encrypt_block(
        server, scheme, crypto::ByteView(plain).subspan(at, std::min(block, plain.size() - at)),
        cipher.data()));
    out.insert(out.end(), cipher.begin(), cipher.end());
  }
  return out;
}

// Clients may fill the encrypted blocks with zero bytes after the nonce;
// anything else after it, or a length that does not fit, is refused.
TEST(DecryptPassword, AcceptsZeroPaddingAndNothingElse) {
  const auto key = crypto::testing::test_key(2048);
  const auto server = crypto::testing::self_signed(*key, "urn:test:server");
  const Bytes nonce = crypto::random_bytes(32);
  const std::string_view password = "secret-1";
  struct Case {
    const char* name;
    std::function<Bytes()> plain;  // what is encrypted
    SecretFault expected;
  };
  // Every case is sealed with the same key and scheme it is decrypted under, so only the layout of
  // the plain bytes decides the outcome.
  const Case cases[] = {
      {"exact fit", [&] { return legacy_plain(password, nonce); }, SecretFault::None},
      {"one zero byte of padding", [&] { return legacy_plain(password, nonce, 1); },
       SecretFault::None},
      {"163 zero bytes of padding", [&] { return legacy_plain(password, nonce, 163); },
       SecretFault::None},
      {"one non-zero padding byte",
       [&] {
         auto p = legacy_plain(password, nonce, 20);
         // The 20 padding bytes end the buffer, so index size - 7 lies inside them.
         p[p.size() - 7] = 1;
         return p;
       },
       SecretFault::Malformed},
      {"length past the end", [&] { return legacy_plain(password, nonce, 0, 1); },
       SecretFault::Malformed},
      {"length past the end of the padding", [&] { return legacy_plain(password, nonce, 8, 9); },
       SecretFault::Malformed},
      // Zero length, then only zeros: the padding rule alone would take the
      // nonce from before the password.
      {"length shorter than the nonce",
       [&] { return legacy_plain("", nonce, 0, -static_cast<std::int64_t>(nonce.size())); },
       SecretFault::Malformed},
      {"length shorter than the nonce, zeros after it",
       [&] {
         // Empty password, a nonce of 32 zero bytes and 40 zero bytes of padding; the length field
         // starts as 32.
         auto p = legacy_plain("", Bytes(nonce.size(), 0), 40);
         // Clearing the low length byte turns 32 into 0, leaving nothing but zeros after the
         // length field.
         p[0] = 0;
         return p;
       },
       SecretFault::Malformed},
      {"another nonce", [&] { return legacy_plain(password, crypto::random_bytes(32), 10); },
       SecretFault::Malformed},
      {"too short for the length field",
       [] {
         // Two bytes, fewer than the four the length field needs.
         return Bytes{5, 0};
       },
       SecretFault::Malformed},
  };
  // Each case runs under both schemes, and the scheme used to seal is also the one passed to
  // decrypt_password.
  for (const auto scheme : {EncryptionScheme::RsaOaepSha1, EncryptionScheme::RsaOaepSha256}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << (scheme == EncryptionScheme::RsaOaepSha1 ? "OAEP-SHA1" : "OAEP-SHA256")
                   << ": " << c.name);
      // Pre-filled so the checks below show that decrypt_password replaces out: exactly the
      // password on success, empty on any fault.
      Bytes out{9, 9};
      EXPECT_EQ(decrypt_password(*key, scheme, seal(*server, scheme, c.plain()), nonce, out),
                c.expected);
      if (c.expected == SecretFault::None) {
        EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()),
                  password);
      } else {
        EXPECT_TRUE(out.empty());
      }
    }
  }
}

TEST(DecryptPassword, RefusesWhatDoesNotDecrypt) {
  const auto key = crypto::testing::test_key(2048);
  const auto server = crypto::testing::self_signed(*key, "urn:test:server");
  const Bytes nonce = crypto::random_bytes(32);
  const auto scheme = EncryptionScheme::RsaOaepSha256;
  // 4 + 8 + 32 + 100 = 144 plain bytes.
  const auto good = seal(*server, scheme, legacy_plain("secret-1", nonce, 100));
  auto flipped = good;
  // One bit flipped in the last cipher block.
  flipped[flipped.size() - 1] ^= 1;
  Bytes out;
  EXPECT_EQ(decrypt_password(*key, scheme, flipped, nonce, out), SecretFault::Undecryptable);
  // One byte short, so the input is no longer made of whole blocks.
  EXPECT_EQ(decrypt_password(*key, scheme, Bytes(good.begin(), good.end() - 1), nonce, out),
            SecretFault::Undecryptable);
  // Sealed with OAEP-SHA256 but decrypted as OAEP-SHA1.
  EXPECT_EQ(decrypt_password(*key, EncryptionScheme::RsaOaepSha1, good, nonce, out),
            SecretFault::Undecryptable);
  // Each refusal leaves out empty.
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace opcua::server
