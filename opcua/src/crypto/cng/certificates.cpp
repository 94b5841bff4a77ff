// X.509 certificates and CRLs on CNG: read and written by this backend's DER
// code (RFC 5280), signed and checked with bcrypt's RSA.

#include <ws2tcpip.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "crypto/cng/der.h"
#include "crypto/cng/handles.h"

namespace opcua::crypto {
namespace {

using der::Element;
using der::Reader;

// Object identifiers, as their DER content bytes.
constexpr std::uint8_t kMd5Rsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x04};
constexpr std::uint8_t kSha1Rsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05};
constexpr std::uint8_t kSha256Rsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
constexpr std::uint8_t kSha384Rsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0C};
constexpr std::uint8_t kSha512Rsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0D};
constexpr std::uint8_t kSha224Rsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0E};
constexpr std::uint8_t kRsaEncryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
constexpr std::uint8_t kCommonName[] = {0x55, 0x04, 0x03};
constexpr std::uint8_t kOrganization[] = {0x55, 0x04, 0x0A};
constexpr std::uint8_t kDomainComponent[] = {0x09, 0x92, 0x26, 0x89, 0x93,
                                             0xF2, 0x2C, 0x64, 0x01, 0x19};
constexpr std::uint8_t kBasicConstraints[] = {0x55, 0x1D, 0x13};
constexpr std::uint8_t kKeyUsage[] = {0x55, 0x1D, 0x0F};
constexpr std::uint8_t kExtKeyUsage[] = {0x55, 0x1D, 0x25};
constexpr std::uint8_t kSubjectAltName[] = {0x55, 0x1D, 0x11};
constexpr std::uint8_t kSubjectKeyId[] = {0x55, 0x1D, 0x0E};
constexpr std::uint8_t kAuthorityKeyId[] = {0x55, 0x1D, 0x23};
constexpr std::uint8_t kServerAuth[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01};
constexpr std::uint8_t kClientAuth[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x02};

// True only when the OID content has exactly the table's length and bytes, so a prefix or a longer
// OID never counts as a match.
template <std::size_t N>
bool is(ByteView content, const std::uint8_t (&oid)[N]) {
  return content.size() == N && std::equal(content.begin(), content.end(), oid);
}

// Maps a signature AlgorithmIdentifier to its hash by the OID alone and does not read the
// parameters. Input that is not SEQUENCE then OID gives Hash::Unknown, and so does an OID outside
// the six RSA tables.
Hash hash_of_algorithm(ByteView algorithm_identifier) {
  Reader outer(algorithm_identifier);
  auto seq = outer.expect(der::kSequence);
  if (!seq) return Hash::Unknown;
  Reader r(seq->content);
  auto id = r.expect(der::kOid);
  if (!id) return Hash::Unknown;
  if (is(id->content, kSha256Rsa)) return Hash::Sha256;
  if (is(id->content, kSha1Rsa)) return Hash::Sha1;
  if (is(id->content, kSha384Rsa)) return Hash::Sha384;
  if (is(id->content, kSha512Rsa)) return Hash::Sha512;
  if (is(id->content, kSha224Rsa)) return Hash::Sha224;
  if (is(id->content, kMd5Rsa)) return Hash::Md5;
  return Hash::Unknown;
}

// Writes NULL parameters after the OID. Sha1 selects the SHA-1 table and every other hash is
// written as SHA-256. create_certificate rejects all hashes except these two, and create_crl
// always passes Sha256.
Bytes algorithm_identifier(Hash hash) {
  return der::sequence(
      {der::oid(hash == Hash::Sha1 ? ByteView(kSha1Rsa) : ByteView(kSha256Rsa)), der::null()});
}

// One attribute value as RFC 4514 text (2.4: the characters that need a
// backslash get one).
std::string escaped(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    const bool special = c == ',' || c == '+' || c == '"' || c == '\\' || c == '<' || c == '>' ||
                         c == ';' || (i == 0 && (c == '#' || c == ' ')) ||
                         (i + 1 == v.size() && c == ' ');
    if (special) out += '\\';
    out += c;
  }
  return out;
}

// Builds dotted text for an OID that has no short key. Each subidentifier gathers 7 bits per byte
// until a byte with a clear top bit, so 0x81 0x00 gives 128. The first one packs two arcs: 85 is
// at least 80 and becomes "2.5", while 39 becomes "0.39".
std::string oid_text(ByteView content) {
  std::string out;
  unsigned long long v = 0;
  bool first = true;
  for (std::uint8_t b : content) {
    v = (v << 7) | (b & 0x7F);
    if (b & 0x80) continue;
    if (first) {
      const unsigned long long a = v < 40 ? 0 : v < 80 ? 1 : 2;
      out = std::to_string(a) + "." + std::to_string(v - a * 40);
      first = false;
    } else {
      out += "." + std::to_string(v);
    }
    v = 0;
  }
  return out;
}

// A Name as one line of RFC 4514 text: the last RDN first.
std::string name_text(ByteView name_content) {
  // RDNs are collected in DER order and joined back to front below. A name stored C, O, CN
  // therefore reads "CN=...,O=...,C=...", and the attributes of one SET are joined by '+'.
  std::vector<std::string> rdns;
  Reader r(name_content);
  while (auto set = r.expect(der::kSet)) {
    std::string rdn;
    Reader s(set->content);
    while (auto atv = s.expect(der::kSequence)) {
      Reader a(atv->content);
      auto type = a.expect(der::kOid);
      auto value = a.next();
      // A malformed attribute ends only this RDN. The text read so far is kept and the next SET is
      // still read.
      if (!type || !value) break;
      // Known types get their short keys, and any other type shows as dotted OID text. The value's
      // content bytes are taken as text whatever its string tag.
      std::string key = is(type->content, kCommonName)          ? "CN"
                        : is(type->content, kOrganization)      ? "O"
                        : is(type->content, kDomainComponent)   ? "DC"
                        : is(type->content, {0x55, 0x04, 0x06}) ? "C"
                        : is(type->content, {0x55, 0x04, 0x07}) ? "L"
                        : is(type->content, {0x55, 0x04, 0x08}) ? "ST"
                        : is(type->content, {0x55, 0x04, 0x0B}) ? "OU"
                                                                : oid_text(type->content);
      if (!rdn.empty()) rdn += '+';
      rdn += key + "=" +
             escaped(std::string_view(reinterpret_cast<const char*>(value->content.data()),
                                      value->content.size()));
    }
    rdns.push_back(std::move(rdn));
  }
  std::string out;
  for (auto it = rdns.rbegin(); it != rdns.rend(); ++it) {
    if (!out.empty()) out += ',';
    out += *it;
  }
  return out;
}

// Four bytes give dotted decimal. Sixteen give eight colon-separated hex groups without zero
// compression, so the pair 0x00 0x0A prints as "a". Any other length gives empty text.
std::string ip_text(ByteView ip) {
  std::string out;
  char part[8];
  if (ip.size() == 4) {
    for (int i = 0; i < 4; ++i) {
      std::snprintf(part, sizeof part, i ? ".%u" : "%u", ip[i]);
      out += part;
    }
  } else if (ip.size() == 16) {
    for (int i = 0; i < 16; i += 2) {
      std::snprintf(part, sizeof part, i ? ":%x" : "%x", (ip[i] << 8) | ip[i + 1]);
      out += part;
    }
  }
  return out;
}

std::string as_text(ByteView b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// KeyUsage bits from the BIT STRING: bit n is the n-th bit from the most
// significant bit of the first byte (RFC 5280, 4.2.1.3).
std::optional<std::uint32_t> key_usage_bits(ByteView content) {
  // The first content byte is the unused-bit count and must be 0 to 7. Only the next two bytes are
  // read, so at most bits 0 to 15 come back. Example: {0x05, 0xA0} sets the first and third bits,
  // giving bits 0 and 2, value 5.
  if (content.empty() || content[0] > 7) return std::nullopt;
  std::uint32_t bits = 0;
  for (std::size_t i = 1; i < content.size() && i <= 2; ++i) {
    for (int b = 0; b < 8; ++b) {
      if (content[i] & (0x80 >> b)) bits |= 1u << ((i - 1) * 8 + b);
    }
  }
  return bits;
}

// Fills the certificate or its handle from one Extension. The critical flag is skipped, and
// extensions with other OIDs are accepted unread. It returns false only for a malformed outer
// structure or a malformed value of a recognised extension, and parse_one then rejects the
// certificate.
bool read_extension(const Element& ext, Certificate& c, Certificate::Handle& h) {
  Reader r(ext.content);
  auto id = r.expect(der::kOid);
  r.optional(der::kBoolean);
  auto value = r.expect(der::kOctetString);
  if (!id || !value) return false;
  Reader v(value->content);
  if (is(id->content, kBasicConstraints)) {
    auto seq = v.expect(der::kSequence);
    if (!seq) return false;
    Reader s(seq->content);
    // cA counts as true only when it is a single non-zero byte. When it is absent, is_ca keeps its
    // previous value.
    if (auto ca = s.optional(der::kBoolean)) c.is_ca = ca->content.size() == 1 && ca->content[0];
  } else if (is(id->content, kKeyUsage)) {
    auto bits = v.expect(der::kBitString);
    auto ku = bits ? key_usage_bits(bits->content) : std::nullopt;
    if (!ku) return false;
    c.key_usage = *ku;
  } else if (is(id->content, kSubjectAltName)) {
    auto seq = v.expect(der::kSequence);
    if (!seq) return false;
    Reader s(seq->content);
    while (auto g = s.next()) {
      // Only the first URI is kept, while every DNS name and every IP address (as ip_text) is
      // collected.
      if (g->tag == der::implicit_tag(6) && c.uri.empty()) c.uri = as_text(g->content);
      if (g->tag == der::implicit_tag(2)) c.dns_names.push_back(as_text(g->content));
      if (g->tag == der::implicit_tag(7)) c.ip_addresses.push_back(ip_text(g->content));
    }
  } else if (is(id->content, kSubjectKeyId)) {
    auto k = v.expect(der::kOctetString);
    // An inner value that is not an OCTET STRING is ignored and does not fail the certificate.
    if (k) h.subject_key_id.assign(k->content.begin(), k->content.end());
  } else if (is(id->content, kAuthorityKeyId)) {
    auto seq = v.expect(der::kSequence);
    if (!seq) return false;
    Reader s(seq->content);
    // Only the keyIdentifier [0] is read; the issuer-and-serial form is not.
    if (auto k = s.optional(der::implicit_tag(0)))
      h.authority_key_id.assign(k->content.begin(), k->content.end());
  }
  return true;
}

// One certificate (RFC 5280, 4.1) from its whole DER encoding.
Result<CertificatePtr> parse_one(ByteView whole) {
  // Every failure returns this same error, and the shared objects built midway are dropped with
  // it.
  const Error bad{"not a DER certificate"};
  Reader outer(whole);
  auto cert = outer.expect(der::kSequence);
  // The input must be exactly one certificate, so trailing bytes after the outer SEQUENCE reject
  // it.
  if (!cert || !outer.empty()) return bad;
  Reader r(cert->content);
  auto tbs = r.expect(der::kSequence);
  auto sig_alg = r.expect(der::kSequence);
  auto sig = r.expect(der::kBitString);
  if (!tbs || !sig_alg || !sig || !r.empty()) return bad;
  auto handle = std::make_shared<Certificate::Handle>();
  // tbs keeps the whole TBSCertificate encoding with tag and length, because the signature covers
  // exactly those bytes.
  handle->tbs.assign(tbs->whole.begin(), tbs->whole.end());
  handle->signature_algorithm.assign(sig_alg->whole.begin(), sig_alg->whole.end());
  auto sig_bytes = der::bit_string_bytes(sig->content);
  if (!sig_bytes) return bad;
  handle->signature.assign(sig_bytes->begin(), sig_bytes->end());

  auto c = std::make_shared<Certificate>(Bytes(whole.begin(), whole.end()), handle);
  Reader t(tbs->content);
  // The [0] version is skipped and not checked.
  t.optional(der::explicit_tag(0));  // version
  auto serial = t.expect(der::kInteger);
  auto inner_alg = t.expect(der::kSequence);
  auto issuer = t.expect(der::kSequence);
  auto validity = t.expect(der::kSequence);
  auto subject = t.expect(der::kSequence);
  auto spki = t.expect(der::kSequence);
  if (!serial || !inner_alg || !issuer || !validity || !subject || !spki) return bad;
  // The serial is stored as a magnitude: leading zero bytes are dropped, but one byte always
  // remains. For example, 00 8F 12 becomes 8F 12, which is the same form parse_crl gives revoked
  // serials, so the two compare equal.
  Bytes magnitude(serial->content.begin(), serial->content.end());
  while (magnitude.size() > 1 && magnitude[0] == 0) magnitude.erase(magnitude.begin());
  c->serial = std::move(magnitude);
  Reader v(validity->content);
  auto nb = v.next();
  auto na = v.next();
  auto not_before = nb ? der::time(*nb) : std::nullopt;
  auto not_after = na ? der::time(*na) : std::nullopt;
  if (!not_before || !not_after) return bad;
  c->not_before = *not_before;
  c->not_after = *not_after;
  // The names are kept whole so that issuers can be matched and self-issued detected by byte
  // equality.
  handle->issuer_name.assign(issuer->whole.begin(), issuer->whole.end());
  handle->subject_name.assign(subject->whole.begin(), subject->whole.end());
  c->issuer = name_text(issuer->content);
  c->subject = name_text(subject->content);
  // Self-issued means the DER issuer and subject names are identical. self_signed decides whether
  // the certificate's own key signed it.
  c->self_issued = handle->issuer_name == handle->subject_name;

  Reader k(spki->content);
  auto key_alg = k.expect(der::kSequence);
  auto key_bits = k.expect(der::kBitString);
  if (!key_alg || !key_bits) return bad;
  Reader ka(key_alg->content);
  auto key_oid = ka.expect(der::kOid);
  // Only RSA keys are read. For any other key algorithm, handle->key and key_bits stay unset, and
  // signed_by later returns false for anything this certificate signs.
  if (key_oid && is(key_oid->content, kRsaEncryption)) {
    auto bytes = der::bit_string_bytes(key_bits->content);
    // A missing piece along the way yields an empty reader, so a malformed key reaches the check
    // below as a failure.
    Reader kr(bytes ? *bytes : ByteView{});
    auto seq = kr.expect(der::kSequence);
    Reader nums(seq ? seq->content : ByteView{});
    auto n = nums.expect(der::kInteger);
    auto e = nums.expect(der::kInteger);
    auto nm = n ? der::unsigned_integer(n->content) : std::nullopt;
    auto em = e ? der::unsigned_integer(e->content) : std::nullopt;
    if (!nm || !em || nm->empty()) return bad;
    handle->public_key = {std::move(*nm), std::move(*em)};
    // The key size counts from the top set bit of the modulus. Example: 256 bytes with first byte
    // 0x7F give 2048 - 1 = 2047.
    unsigned bits = static_cast<unsigned>(handle->public_key.modulus.size() * 8);
    for (std::uint8_t top = handle->public_key.modulus[0]; !(top & 0x80); top <<= 1) --bits;
    c->key_bits = bits;
    handle->key = cng::import_public_key(handle->public_key);
  }
  c->signature_hash = hash_of_algorithm(handle->signature_algorithm);

  // The optional issuer and subject unique ids [1] and [2] are skipped.
  t.optional(der::implicit_tag(1));
  t.optional(der::implicit_tag(2));
  if (auto exts = t.optional(der::explicit_tag(3))) {
    Reader es(exts->content);
    auto list = es.expect(der::kSequence);
    if (!list) return bad;
    Reader l(list->content);
    while (auto ext = l.expect(der::kSequence)) {
      if (!read_extension(*ext, *c, *handle)) return bad;
    }
    // failed() tells a malformed extension apart from the normal end of the list, where expect
    // simply returns nothing.
    if (l.failed()) return bad;
  }
  // The whole TBSCertificate must be consumed, so any element after the extensions rejects the
  // certificate.
  if (t.failed() || !t.empty()) return bad;
  // The thumbprint is the SHA-1 of the complete DER encoding.
  c->thumbprint = sha1(c->der());
  return CertificatePtr(std::move(c));
}

// The content of a SubjectAltName IP address (RFC 5280, 4.2.1.6).
std::optional<Bytes> ip_bytes(const std::string& text) {
  // Text is parsed as IPv4 first, then as IPv6, and the address is returned in network byte order.
  // Text that is neither returns nothing, which makes create_certificate fail.
  in_addr v4{};
  if (InetPtonA(AF_INET, text.c_str(), &v4) == 1) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v4);
    return Bytes(p, p + 4);
  }
  in6_addr v6{};
  if (InetPtonA(AF_INET6, text.c_str(), &v6) == 1) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v6);
    return Bytes(p, p + 16);
  }
  return std::nullopt;
}

// DER omits a BOOLEAN equal to its default FALSE, so the critical flag is written only when it is
// true.
Bytes extension(ByteView oid, bool critical, ByteView value) {
  return critical ? der::sequence(
                        {der::oid(oid), der::boolean(true), der::element(der::kOctetString, value)})
                  : der::sequence({der::oid(oid), der::element(der::kOctetString, value)});
}

Bytes key_usage_value(std::uint32_t bits) {
  // DER drops trailing zero bits (X.690, 11.2.2).
  int highest = -1;
  // Only bits 0 to 8 are considered, and the highest set one decides the length. Example: bits 0
  // and 2 give one byte 0xA0 with 3 used bits and 5 unused. Bit 8 adds a second byte 0x80 with 7
  // unused.
  for (int i = 0; i < 9; ++i) {
    if (bits & (1u << i)) highest = i;
  }
  Bytes bytes(highest < 8 ? 1 : 2, 0);
  for (int i = 0; i <= highest; ++i) {
    if (bits & (1u << i)) bytes[static_cast<std::size_t>(i / 8)] |= 0x80 >> (i % 8);
  }
  // With no bit set, the value is an empty BIT STRING.
  if (highest < 0) return der::bit_string({}, 0);
  const unsigned used = static_cast<unsigned>(highest % 8 + 1);
  return der::bit_string(bytes, 8 - used);
}

// Builds one single-attribute RDN per non-empty field, in the order CN, O, DC. When all three
// fields are empty, the result is an empty SEQUENCE.
Bytes name_der(const CertificateRequest& r) {
  Bytes rdns;
  auto add = [&](ByteView oid, std::uint8_t tag, const std::string& value) {
    if (value.empty()) return;
    const Bytes atv = der::sequence({der::oid(oid), der::text(tag, value)});
    const Bytes set = der::element(der::kSet, atv);
    rdns.insert(rdns.end(), set.begin(), set.end());
  };
  add(kCommonName, der::kUtf8String, r.common_name);
  add(kOrganization, der::kUtf8String, r.organization);
  // domainComponent is an IA5String (RFC 4519, 2.4).
  add(kDomainComponent, der::kIa5String, r.domain_component);
  return der::element(der::kSequence, rdns);
}

// The TBS must already carry algorithm_identifier(hash), because the same identifier is written
// again outside it. Both callers turn any exception thrown here into an error.
Bytes signed_structure(ByteView tbs, Hash hash, const PrivateKey& key) {
  const Bytes alg = algorithm_identifier(hash);
  const Bytes signature = cng::sign_pkcs1(key.handle().key->key, hash, tbs);
  return der::sequence({tbs, alg, der::bit_string(signature)});
}

}  // namespace

// Reads concatenated DER certificates and parses each from its full encoding. One bad certificate
// fails the whole chain, and empty input gives "no certificate".
Result<std::vector<CertificatePtr>> parse_certificate_chain(ByteView data) {
  std::vector<CertificatePtr> out;
  Reader r(data);
  while (!r.empty()) {
    auto e = r.expect(der::kSequence);
    if (!e) return Error{"not a DER certificate"};
    auto c = parse_one(e->whole);
    if (!c) return Error{c.error()};
    out.push_back(*c);
  }
  if (out.empty()) return Error{"no certificate"};
  return out;
}

// Raw DER is tried first, then a PEM block labelled CERTIFICATE.
Result<CertificatePtr> load_certificate(ByteView bytes) {
  if (auto c = parse_one(bytes)) return c;
  if (auto der = cng::pem_block(bytes, "CERTIFICATE")) {
    if (auto c = parse_one(*der)) return c;
  }
  return Error{"not a DER or PEM certificate"};
}

Result<CertificatePtr> create_certificate(const CertificateRequest& r,
                                          const PrivateKey& subject_key, const Certificate* issuer,
                                          const PrivateKey* issuer_key) {
  if (r.hash != Hash::Sha256 && r.hash != Hash::Sha1) return Error{"unsupported signature hash"};
  // An issuer and its key must be given together. With neither, the certificate is signed by
  // subject_key and names its own subject as issuer.
  if ((issuer == nullptr) != (issuer_key == nullptr)) return Error{"issuer without its key"};
  Bytes serial = r.serial;
  // An empty serial is replaced by 16 random bytes. Clearing the top bit keeps the INTEGER
  // positive without a leading zero byte. Setting 0x40 keeps the first byte non-zero, so the
  // encoding stays 16 bytes long.
  if (serial.empty()) {
    serial = random_bytes(16);
    serial[0] = static_cast<std::uint8_t>((serial[0] & 0x7F) | 0x40);  // positive, 16 bytes
  }
  const Bytes subject = name_der(r);
  const Bytes issuer_name = issuer ? issuer->handle().subject_name : subject;
  const Bytes public_key = cng::rsa_public_key_der(subject_key.handle().public_key);
  const Bytes spki = der::sequence({cng::rsa_algorithm_identifier(), der::bit_string(public_key)});
  // Key identifiers: the SHA-1 of the subjectPublicKey (RFC 5280, 4.2.1.2).
  const auto ski = sha1(public_key);
  // The authority key id defaults to the new key's own id, which fits a self-signed certificate.
  // With an issuer, it takes the issuer's subject key id, or the SHA-1 of the issuer's public key
  // when that id is empty.
  Bytes aki_id(ski.begin(), ski.end());
  if (issuer) {
    const auto& issuer_ski = issuer->handle().subject_key_id;
    if (!issuer_ski.empty()) {
      aki_id = issuer_ski;
    } else {
      const auto id = sha1(cng::rsa_public_key_der(issuer->handle().public_key));
      aki_id.assign(id.begin(), id.end());
    }
  }

  Bytes exts;
  auto add = [&](const Bytes& e) { exts.insert(exts.end(), e.begin(), e.end()); };
  // BasicConstraints is always written and always critical. A non-CA gets an empty SEQUENCE,
  // because DER omits the default cA FALSE.
  add(extension(kBasicConstraints, true,
                r.ca ? der::sequence({der::boolean(true)}) : der::sequence({})));
  if (r.key_usage) add(extension(kKeyUsage, true, key_usage_value(*r.key_usage)));
  if (r.server_and_client_auth)
    add(extension(kExtKeyUsage, false,
                  der::sequence({der::oid(kServerAuth), der::oid(kClientAuth)})));
  add(extension(kSubjectKeyId, false, der::element(der::kOctetString, ski)));
  add(extension(kAuthorityKeyId, false,
                der::sequence({der::element(der::implicit_tag(0), aki_id)})));
  Bytes names;
  auto add_name = [&](const Bytes& g) { names.insert(names.end(), g.begin(), g.end()); };
  if (!r.uri.empty()) add_name(der::element(der::implicit_tag(6), der::view(r.uri)));
  for (const auto& d : r.dns_names) add_name(der::element(der::implicit_tag(2), der::view(d)));
  // An IP text that does not parse fails the whole certificate.
  for (const auto& ip : r.ip_addresses) {
    auto b = ip_bytes(ip);
    if (!b) return Error{"cannot create the certificate"};
    add_name(der::element(der::implicit_tag(7), *b));
  }
  // SubjectAltName is written only when at least one URI, DNS name or IP address exists.
  if (!names.empty()) add(extension(kSubjectAltName, false, der::element(der::kSequence, names)));

  // A version value of 2 marks an X.509 v3 certificate, which the extensions field requires.
  const Bytes tbs =
      der::sequence({der::element(der::explicit_tag(0), der::small_integer(2)),
                     der::integer(serial), algorithm_identifier(r.hash), issuer_name,
                     der::sequence({der::time(r.not_before), der::time(r.not_after)}), subject,
                     spki, der::element(der::explicit_tag(3), der::element(der::kSequence, exts))});
  try {
    // The certificate is signed by the issuer's key when one is given, otherwise by the subject's
    // key. The result is parsed back, so callers get the same fields as from a loaded certificate.
    const Bytes whole = signed_structure(tbs, r.hash, issuer_key ? *issuer_key : subject_key);
    auto c = parse_one(whole);
    if (!c) return Error{"cannot create the certificate"};
    return c;
  } catch (const std::exception&) {
    return Error{"cannot create the certificate"};
  }
}

Result<Bytes> create_crl(const Certificate& issuer, const PrivateKey& issuer_key,
                         const std::vector<Bytes>& revoked_serials, Clock::time_point this_update,
                         Clock::time_point next_update) {
  Bytes entries;
  for (const auto& serial : revoked_serials) {
    // Each entry uses this_update as its revocation date.
    const Bytes e = der::sequence({der::integer(serial), der::time(this_update)});
    entries.insert(entries.end(), e.begin(), e.end());
  }
  // A version value of 1 marks a v2 CRL. The issuer is the certificate's subject name byte for
  // byte, and parse_crl and verify_chain compare against exactly those bytes.
  Bytes tbs_content =
      der::concat({der::small_integer(1), algorithm_identifier(Hash::Sha256),
                   issuer.handle().subject_name, der::time(this_update), der::time(next_update)});
  // An empty list is left out rather than written empty (RFC 5280, 5.1.2.6).
  if (!entries.empty()) {
    const Bytes list = der::element(der::kSequence, entries);
    tbs_content.insert(tbs_content.end(), list.begin(), list.end());
  }
  try {
    return signed_structure(der::element(der::kSequence, tbs_content), Hash::Sha256, issuer_key);
  } catch (const std::exception&) {
    return Error{"cannot create the CRL"};
  }
}

namespace {

// A parsed CRL (RFC 5280, 5.1).
struct Crl {
  // The whole TBSCertList encoding, which is what the signature covers.
  Bytes tbs;
  Bytes signature_algorithm;
  Bytes signature;
  Bytes issuer_name;
  Clock::time_point this_update;
  // Left empty when the CRL has no nextUpdate; verify_chain then sets no upper time limit.
  std::optional<Clock::time_point> next_update;
  std::vector<Bytes> revoked;  // serial magnitudes
};

// Returns nothing for any malformed required field, and verify_chain just leaves that CRL out.
std::optional<Crl> parse_crl(ByteView data) {
  Reader outer(data);
  auto list = outer.expect(der::kSequence);
  if (!list || !outer.empty()) return std::nullopt;
  Reader r(list->content);
  auto tbs = r.expect(der::kSequence);
  auto alg = r.expect(der::kSequence);
  auto sig = r.expect(der::kBitString);
  auto sig_bytes = sig ? der::bit_string_bytes(sig->content) : std::nullopt;
  if (!tbs || !alg || !sig_bytes) return std::nullopt;
  Crl crl;
  crl.tbs.assign(tbs->whole.begin(), tbs->whole.end());
  crl.signature_algorithm.assign(alg->whole.begin(), alg->whole.end());
  crl.signature.assign(sig_bytes->begin(), sig_bytes->end());
  Reader t(tbs->content);
  // The optional version is skipped.
  t.optional(der::kInteger);
  auto inner_alg = t.expect(der::kSequence);
  auto issuer = t.expect(der::kSequence);
  auto this_update = t.next();
  auto tu = this_update ? der::time(*this_update) : std::nullopt;
  if (!inner_alg || !issuer || !tu) return std::nullopt;
  crl.issuer_name.assign(issuer->whole.begin(), issuer->whole.end());
  crl.this_update = *tu;
  // nextUpdate is optional and is told apart from the entry list by its time tag.
  const auto tag = t.peek_tag();
  if (tag == der::kUtcTime || tag == der::kGeneralizedTime) {
    auto nu = der::time(*t.next());
    if (!nu) return std::nullopt;
    crl.next_update = *nu;
  }
  if (auto entries = t.optional(der::kSequence)) {
    Reader e(entries->content);
    while (auto entry = e.expect(der::kSequence)) {
      Reader er(entry->content);
      auto serial = er.expect(der::kInteger);
      if (!serial) return std::nullopt;
      Bytes m(serial->content.begin(), serial->content.end());
      while (m.size() > 1 && m[0] == 0) m.erase(m.begin());
      crl.revoked.push_back(std::move(m));
    }
    if (e.failed()) return std::nullopt;
  }
  // Fields after the entry list, such as extensions, are not read.
  if (t.failed()) return std::nullopt;
  return crl;
}

// Returns false without verifying when the signer has no imported RSA key or the hash is unknown,
// MD5 or SHA-224.
bool signed_by(ByteView tbs, ByteView algorithm, ByteView signature, const Certificate& signer) {
  const auto& key = signer.handle().key;
  const Hash hash = hash_of_algorithm(algorithm);
  if (!key || hash == Hash::Unknown || hash == Hash::Md5 || hash == Hash::Sha224) return false;
  return cng::verify_pkcs1(key->key, hash, tbs, signature);
}

bool signed_by(const Certificate& c, const Certificate& signer) {
  const auto& h = c.handle();
  return signed_by(h.tbs, h.signature_algorithm, h.signature, signer);
}

// The names must match byte for byte. Key ids decide only when both are present, so a certificate
// or an issuer without one matches on the name alone.
bool issued_by(const Certificate& c, const Certificate& issuer) {
  if (c.handle().issuer_name != issuer.handle().subject_name) return false;
  const auto& aki = c.handle().authority_key_id;
  const auto& ski = issuer.handle().subject_key_id;
  return aki.empty() || ski.empty() || aki == ski;
}

// Names itself as its issuer and, where key identifiers say so, its own key
// signed it: the top of a path (a self-issued certificate under another key
// of the same name is not).
bool self_signed(const Certificate& c) {
  const auto& aki = c.handle().authority_key_id;
  const auto& ski = c.handle().subject_key_id;
  return c.self_issued && (aki.empty() || ski.empty() || aki == ski);
}

// Compares by full DER encoding, not by pointer; null entries never match.
bool contains(const std::vector<CertificatePtr>& list, const Certificate& c) {
  return std::any_of(list.begin(), list.end(),
                     [&](const CertificatePtr& p) { return p && p->der() == c.der(); });
}

}  // namespace

// Returns a bitmask of ChainProblem values, and zero means no problem was found. The path is built
// first, then every certificate on it is checked, so problems at all levels are reported together.
ChainProblems verify_chain(const std::vector<CertificatePtr>& chain,
                           const std::vector<CertificatePtr>& trusted,
                           const std::vector<CertificatePtr>& issuers,
                           const std::vector<Bytes>& crls, Clock::time_point now) {
  using P = ChainProblem;
  ChainProblems problems = 0;
  auto add = [&](P p) { problems |= static_cast<ChainProblems>(p); };
  // An empty chain or a null leaf reports only SignatureInvalid.
  if (chain.empty() || !chain.front()) return static_cast<ChainProblems>(P::SignatureInvalid);

  // The path from the leaf up: it ends at the first certificate found in
  // `trusted` (a trusted certificate is an anchor whatever its CA flag), at
  // a self-signed certificate, or where no issuer can be found.
  std::vector<CertificatePtr> path{chain.front()};
  bool anchored = contains(trusted, *chain.front());
  bool incomplete = false;
  // Each step looks for the issuer of the current top in trusted, then in the supplied chain after
  // the leaf, then in issuers; the first match wins.
  while (!anchored && !self_signed(*path.back())) {
    const Certificate& current = *path.back();
    CertificatePtr next;
    auto search = [&](const std::vector<CertificatePtr>& list, std::size_t from) {
      for (std::size_t i = from; i < list.size() && !next; ++i) {
        // Certificates already on the path are skipped, so cross-issued certificates cannot make
        // the search loop.
        if (list[i] && issued_by(current, *list[i]) && !contains(path, *list[i])) next = list[i];
      }
    };
    search(trusted, 0);
    if (!next) search(chain, 1);
    if (!next) search(issuers, 0);
    // The path is capped at 16 certificates, and reaching the cap counts as incomplete, just like
    // a missing issuer.
    if (!next || path.size() >= 16) {
      incomplete = true;
      break;
    }
    path.push_back(next);
    anchored = contains(trusted, *next);
  }
  // A path that stopped at a self-signed certificate outside trusted is Untrusted, never
  // ChainIncomplete.
  if (incomplete) {
    add(P::ChainIncomplete);
  } else if (!anchored) {
    add(P::Untrusted);
  }

  const std::size_t top = path.size() - 1;
  std::vector<Crl> parsed;
  // CRLs that fail to parse are dropped and can only lead to RevocationUnknown.
  for (const auto& der : crls) {
    if (auto c = parse_crl(der)) parsed.push_back(std::move(*c));
  }
  for (std::size_t depth = 0; depth < path.size(); ++depth) {
    const Certificate& c = *path[depth];
    const bool leaf = depth == 0;
    if (now < c.not_before || now > c.not_after) add(leaf ? P::TimeInvalid : P::IssuerTimeInvalid);
    // Every certificate above the leaf, trusted anchors included, must be a CA. If it has key
    // usage, that must include keyCertSign.
    if (!leaf && (!c.is_ca || (c.key_usage && !(*c.key_usage & kKeyCertSign))))
      add(P::IssuerUseNotAllowed);
    // Only certificates below the top have an issuer on the path, so only they get signature and
    // revocation checks. The top is checked against its own signature, and only when it is
    // self-signed.
    if (depth < top) {
      const Certificate& issuer = *path[depth + 1];
      if (!signed_by(c, issuer)) add(P::SignatureInvalid);
      // Revocation, for every certificate that has an issuer on the path.
      const Crl* found = nullptr;
      // Takes the first parsed CRL whose issuer name matches and whose signature verifies with
      // this issuer; later matching CRLs are ignored.
      for (const auto& crl : parsed) {
        if (crl.issuer_name == issuer.handle().subject_name &&
            signed_by(crl.tbs, crl.signature_algorithm, crl.signature, issuer)) {
          found = &crl;
          break;
        }
      }
      // A CRL is usable only within its update window and when the issuer's key usage, if present,
      // allows CRL signing. For example, a time after next_update gives RevocationUnknown for the
      // leaf.
      const bool crl_usable = found && found->this_update <= now &&
                              (!found->next_update || now <= *found->next_update) &&
                              (!issuer.key_usage || (*issuer.key_usage & kCrlSign));
      // Serials are compared as magnitudes, which both parsers stripped of leading zero bytes.
      if (!crl_usable) {
        add(leaf ? P::RevocationUnknown : P::IssuerRevocationUnknown);
      } else if (std::find(found->revoked.begin(), found->revoked.end(), c.serial) !=
                 found->revoked.end()) {
        add(leaf ? P::Revoked : P::IssuerRevoked);
      }
    } else if (self_signed(c) && !signed_by(c, c)) {
      // The top signs itself: its own signature is checked as well.
      add(P::SignatureInvalid);
    }
  }
  return problems;
}

}  // namespace opcua::crypto
