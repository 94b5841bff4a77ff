// X.509 certificates and CRLs on OpenSSL 3: parsing, creation and path
// validation.

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <stdexcept>

#include "crypto/openssl/handles.h"

namespace opcua::crypto {
namespace {

// Converts an ASN.1 time to the clock, read as UTC through timegm; a missing or unparsable time
// gives the default time point rather than an error.
Clock::time_point to_time_point(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  // GeneralizedTime reaches year 9999 (99991231235959Z is the usual "no
  // expiry"), far past what the clock's 64-bit nanoseconds hold (2262):
  // clamp instead of overflowing.
  const std::time_t seconds = timegm(&tm);
  // limit is the largest whole number of seconds the clock's duration holds, so the two checks
  // keep from_time_t from overflowing; a year-9999 time gives time_point::max().
  constexpr auto limit =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
  if (seconds >= limit) return Clock::time_point::max();
  if (seconds <= -limit) return Clock::time_point::min();
  return Clock::from_time_t(seconds);
}

// Renders a distinguished name in RFC 2253 form through a memory BIO, or an empty string when
// printing fails; the BIO owns the text, so it is copied into the string before the BIO is freed
// on return.
std::string name_text(const X509_NAME* name) {
  ossl::Owned<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return {};
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// Maps the digest NID of the signature algorithm onto Hash; any digest not listed gives
// Hash::Unknown.
Hash hash_of(int nid) {
  switch (nid) {
    case NID_md5:
      return Hash::Md5;
    case NID_sha1:
      return Hash::Sha1;
    case NID_sha224:
      return Hash::Sha224;
    case NID_sha256:
      return Hash::Sha256;
    case NID_sha384:
      return Hash::Sha384;
    case NID_sha512:
      return Hash::Sha512;
    default:
      return Hash::Unknown;
  }
}

std::string ip_text(const ASN1_OCTET_STRING* ip) {
  const unsigned char* p = ASN1_STRING_get0_data(ip);
  const int n = ASN1_STRING_length(ip);
  std::string out;
  // Eight bytes hold the longest piece, a separator and four hex digits such as ":ffff", plus the
  // terminator.
  char part[8];
  if (n == 4) {
    for (int i = 0; i < 4; ++i) {
      std::snprintf(part, sizeof part, i ? ".%u" : "%u", p[i]);
      out += part;
    }
  } else if (n == 16) {
    for (int i = 0; i < 16; i += 2) {
      std::snprintf(part, sizeof part, i ? ":%x" : "%x", (p[i] << 8) | p[i + 1]);
      out += part;
    }
  }
  return out;
}

// Copies subject alternative names into c: only the first URI is kept, and only while c.uri is
// still empty, whereas every DNS name and IP address is appended in order; other name kinds are
// skipped.
void read_alt_names(X509* x, Certificate& c) {
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  // No extension, or one that fails to decode, leaves c unchanged; otherwise the decoded list is a
  // copy owned here and freed at the end.
  if (!names) return;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    auto text = [](const ASN1_IA5STRING* s) {
      return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                         static_cast<std::size_t>(ASN1_STRING_length(s)));
    };
    if (g->type == GEN_URI && c.uri.empty()) c.uri = text(g->d.uniformResourceIdentifier);
    if (g->type == GEN_DNS) c.dns_names.push_back(text(g->d.dNSName));
    if (g->type == GEN_IPADD) c.ip_addresses.push_back(ip_text(g->d.iPAddress));
  }
  GENERAL_NAMES_free(names);
}

// i2d_X509 allocates buf itself when given a null pointer; the bytes are copied out and buf freed.
// Empty bytes when encoding fails.
Bytes der_of(X509* x) {
  unsigned char* buf = nullptr;
  const int n = i2d_X509(x, &buf);
  if (n <= 0) return {};
  Bytes out(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}

// Only SHA-1 and SHA-256 can sign a new certificate; any other Hash yields null, which
// create_certificate turns into an error.
const EVP_MD* md_for(Hash hash) {
  return hash == Hash::Sha1 ? EVP_sha1() : hash == Hash::Sha256 ? EVP_sha256() : nullptr;
}

// Encodes value into a new extension of x, so the caller keeps and frees value; X509V3_ADD_DEFAULT
// makes it fail when x already has an extension with that nid.
bool add_ext(X509* x, int nid, void* value, bool critical) {
  return X509_add1_ext_i2d(x, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT) == 1;
}

// Builds an extension from configuration text with x as subject and issuer as issuer in the
// context, so that values such as "hash" and "keyid:always" can read those certificates' keys; x's
// public key must therefore be set before these are added.
bool add_conf_ext(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  const bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Adds a non-critical subjectAltName from the request's URI, DNS names and IP addresses, in that
// order. A name that cannot be built makes the result false while the others are still tried; no
// names at all adds no extension and succeeds. The stack is freed here on every path, since
// add_ext encodes a copy.
bool add_names(X509* x, const CertificateRequest& r) {
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  if (!names) return false;
  bool ok = true;
  auto add_text = [&](int type, const std::string& value) {
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    GENERAL_NAME* g = GENERAL_NAME_new();
    if (!s || !g || ASN1_STRING_set(s, value.data(), static_cast<int>(value.size())) != 1) {
      ASN1_IA5STRING_free(s);
      GENERAL_NAME_free(g);
      ok = false;
      return;
    }
    // set0 hands s to g and the push hands g to the stack, so both go with names.
    GENERAL_NAME_set0_value(g, type, s);
    sk_GENERAL_NAME_push(names, g);
  };
  if (!r.uri.empty()) add_text(GEN_URI, r.uri);
  for (const auto& d : r.dns_names) add_text(GEN_DNS, d);
  for (const auto& ip : r.ip_addresses) {
    // a2i_IPADDRESS turns IPv4 or IPv6 text into raw bytes; text it cannot parse yields null and
    // counts as a failure.
    ASN1_OCTET_STRING* a = a2i_IPADDRESS(ip.c_str());
    GENERAL_NAME* g = a ? GENERAL_NAME_new() : nullptr;
    if (!g) {
      ASN1_OCTET_STRING_free(a);
      ok = false;
      continue;
    }
    GENERAL_NAME_set0_value(g, GEN_IPADD, a);
    sk_GENERAL_NAME_push(names, g);
  }
  ok = ok && (sk_GENERAL_NAME_num(names) == 0 || add_ext(x, NID_subject_alt_name, names, false));
  GENERAL_NAMES_free(names);
  return ok;
}

// Only bits 0 to 8 of bits are read and higher ones are ignored; the extension is always marked
// critical.
bool add_key_usage(X509* x, std::uint32_t bits) {
  ASN1_BIT_STRING* s = ASN1_BIT_STRING_new();
  if (!s) return false;
  // Bit n of the ASN.1 string is KeyUsage bit n (RFC 5280, 4.2.1.3).
  for (int i = 0; i < 9; ++i) {
    if (bits & (1u << i)) ASN1_BIT_STRING_set_bit(s, i, 1);
  }
  const bool ok = add_ext(x, NID_key_usage, s, true);
  ASN1_BIT_STRING_free(s);
  return ok;
}

// serial is read as an unsigned big-endian number, so leading zero bytes drop out; the temporary
// BIGNUM and ASN1_INTEGER are freed because X509_set_serialNumber copies the value.
bool set_serial(X509* x, const Bytes& serial) {
  BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  ASN1_INTEGER* i = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
  BN_free(bn);
  const bool ok = i && X509_set_serialNumber(x, i) == 1;
  ASN1_INTEGER_free(i);
  return ok;
}

}  // namespace

namespace ossl {

// Takes ownership of x: the handle frees it when the last holder of the Certificate goes. Fields
// the certificate lacks or that cannot be read keep the Certificate's defaults.
CertificatePtr make_certificate(X509* x) {
  auto handle = std::make_shared<Certificate::Handle>();
  handle->x509 = x;
  auto c = std::make_shared<Certificate>(der_of(x), handle);
  c->thumbprint = sha1(c->der());
  c->subject = name_text(X509_get_subject_name(x));
  c->issuer = name_text(X509_get_issuer_name(x));
  // serial holds the integer's magnitude as minimal big-endian bytes; its sign is not kept.
  if (BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr)) {
    c->serial.resize(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, c->serial.data());
    BN_free(bn);
  }
  c->not_before = to_time_point(X509_get0_notBefore(x));
  c->not_after = to_time_point(X509_get0_notAfter(x));
  EVP_PKEY* key = X509_get0_pubkey(x);
  // key_bits is filled only for RSA keys.
  if (key && EVP_PKEY_is_a(key, "RSA")) c->key_bits = static_cast<unsigned>(EVP_PKEY_get_bits(key));
  int md = 0;
  if (X509_get_signature_info(x, &md, nullptr, nullptr, nullptr) == 1)
    c->signature_hash = hash_of(md);
  // key_usage is rewritten only when the certificate has the extension, each OpenSSL KU_ flag
  // being translated one by one into this library's constants.
  const std::uint32_t flags = X509_get_extension_flags(x);
  c->is_ca = (flags & EXFLAG_CA) != 0;
  c->self_issued = (flags & EXFLAG_SI) != 0;
  if (flags & EXFLAG_KUSAGE) {
    const std::uint32_t ku = X509_get_key_usage(x);
    std::uint32_t bits = 0;
    if (ku & KU_DIGITAL_SIGNATURE) bits |= kDigitalSignature;
    if (ku & KU_NON_REPUDIATION) bits |= kNonRepudiation;
    if (ku & KU_KEY_ENCIPHERMENT) bits |= kKeyEncipherment;
    if (ku & KU_DATA_ENCIPHERMENT) bits |= kDataEncipherment;
    if (ku & KU_KEY_AGREEMENT) bits |= kKeyAgreement;
    if (ku & KU_KEY_CERT_SIGN) bits |= kKeyCertSign;
    if (ku & KU_CRL_SIGN) bits |= kCrlSign;
    c->key_usage = bits;
  }
  read_alt_names(x, *c);
  return c;
}

}  // namespace ossl

// Splits back-to-back DER certificates, d2i_X509 advancing p past each one. Bytes that do not
// parse, including trailing ones, fail the whole call and the certificates already parsed are
// freed with out; empty input reports no certificate.
Result<std::vector<CertificatePtr>> parse_certificate_chain(ByteView der) {
  ossl::ErrorQueueGuard guard;
  std::vector<CertificatePtr> out;
  const unsigned char* p = der.data();
  const unsigned char* end = der.data() + der.size();
  while (p < end) {
    X509* x = d2i_X509(nullptr, &p, end - p);
    if (!x) return Error{"not a DER certificate"};
    out.push_back(ossl::make_certificate(x));
  }
  if (out.empty()) return Error{"no certificate"};
  return out;
}

// DER is accepted only when it covers every byte; otherwise a partly parsed X509 is freed and the
// bytes are read as PEM, taking only the first certificate.
Result<CertificatePtr> load_certificate(ByteView bytes) {
  ossl::ErrorQueueGuard guard;
  const unsigned char* p = bytes.data();
  if (X509* x = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
      x && p == bytes.data() + bytes.size()) {
    return ossl::make_certificate(x);
  } else {
    X509_free(x);
  }
  ossl::Owned<BIO> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  X509* x = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!x) return Error{"not a DER or PEM certificate"};
  return ossl::make_certificate(x);
}

// Without issuer and issuer_key the certificate is self-signed with subject_key; both must be
// given or neither. The build steps are chained with && so the first failure stops the rest, x
// then being freed by its owner.
Result<CertificatePtr> create_certificate(const CertificateRequest& r,
                                          const PrivateKey& subject_key, const Certificate* issuer,
                                          const PrivateKey* issuer_key) {
  ossl::ErrorQueueGuard guard;
  const EVP_MD* md = md_for(r.hash);
  if (!md) return Error{"unsupported signature hash"};
  if ((issuer == nullptr) != (issuer_key == nullptr)) return Error{"issuer without its key"};
  ossl::Owned<X509> x(X509_new());
  if (!x) return Error{"out of memory"};
  Bytes serial = r.serial;
  if (serial.empty()) {
    serial = random_bytes(16);
    // e.g. a random first byte 0xF3 becomes 0x73: clearing the top bit keeps the DER INTEGER
    // positive without an added zero byte, and setting bit 6 keeps the first byte nonzero so none
    // are dropped.
    serial[0] = static_cast<std::uint8_t>((serial[0] & 0x7F) | 0x40);  // positive, 16 bytes
  }
  X509_NAME* name = X509_NAME_new();
  // An empty field adds no entry and counts as success, so a request with no names gives an empty
  // subject.
  auto add_entry = [&](const char* field, const std::string& value) {
    return value.empty() ||
           X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
  };
  const bool named = name && add_entry("CN", r.common_name) && add_entry("O", r.organization) &&
                     add_entry("DC", r.domain_component);
  // For a self-signed certificate the extension context uses x as its own issuer.
  X509* issuer_x = issuer ? issuer->handle().x509 : x.get();
  // Version value 2 means X.509 v3. The public key is set before the key identifier extensions
  // that derive from it, and the subject key identifier comes before the authority key identifier
  // so a self-signed certificate can refer to its own. Basic constraints are always present and
  // critical; the issuer's key signs when given.
  const bool ok =
      named && X509_set_version(x.get(), 2) == 1 && set_serial(x.get(), serial) &&
      X509_set_subject_name(x.get(), name) == 1 &&
      X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer_x) : name) == 1 &&
      ASN1_TIME_set(X509_getm_notBefore(x.get()), Clock::to_time_t(r.not_before)) &&
      ASN1_TIME_set(X509_getm_notAfter(x.get()), Clock::to_time_t(r.not_after)) &&
      X509_set_pubkey(x.get(), subject_key.handle().key) == 1 &&
      add_conf_ext(x.get(), issuer_x, NID_basic_constraints,
                   r.ca ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
      (!r.key_usage || add_key_usage(x.get(), *r.key_usage)) &&
      (!r.server_and_client_auth ||
       add_conf_ext(x.get(), issuer_x, NID_ext_key_usage, "serverAuth,clientAuth")) &&
      add_conf_ext(x.get(), issuer_x, NID_subject_key_identifier, "hash") &&
      add_conf_ext(x.get(), issuer_x, NID_authority_key_identifier, "keyid:always") &&
      add_names(x.get(), r) &&
      X509_sign(x.get(), issuer_key ? issuer_key->handle().key : subject_key.handle().key, md) > 0;
  // The subject and issuer setters copy the name, so it is freed here on every path.
  X509_NAME_free(name);
  if (!ok) return Error{"cannot create the certificate"};
  return ossl::make_certificate(x.release());
}

// Builds a v2 CRL (version value 1) listing revoked_serials, each revoked as of this_update,
// signed with SHA-256 whatever the issuer's own hash, and returns its DER; an empty list gives a
// CRL without entries.
Result<Bytes> create_crl(const Certificate& issuer, const PrivateKey& issuer_key,
                         const std::vector<Bytes>& revoked_serials, Clock::time_point this_update,
                         Clock::time_point next_update) {
  ossl::ErrorQueueGuard guard;
  ossl::Owned<X509_CRL> crl(X509_CRL_new());
  ASN1_TIME* last = ASN1_TIME_set(nullptr, Clock::to_time_t(this_update));
  ASN1_TIME* next = ASN1_TIME_set(nullptr, Clock::to_time_t(next_update));
  bool ok = crl && last && next && X509_CRL_set_version(crl.get(), 1) == 1 &&
            X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer.handle().x509)) == 1 &&
            X509_CRL_set1_lastUpdate(crl.get(), last) == 1 &&
            X509_CRL_set1_nextUpdate(crl.get(), next) == 1;
  // Once a step fails the remaining serials are skipped. X509_CRL_add0_revoked hands rev to the
  // CRL on success; on failure it is freed here, while the serial and date are copies, so bn and i
  // are always freed.
  for (const auto& serial : revoked_serials) {
    if (!ok) break;
    X509_REVOKED* rev = X509_REVOKED_new();
    BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
    ASN1_INTEGER* i = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
    ok = rev && i && X509_REVOKED_set_serialNumber(rev, i) == 1 &&
         X509_REVOKED_set_revocationDate(rev, last) == 1 && X509_CRL_add0_revoked(crl.get(), rev);
    if (!ok) X509_REVOKED_free(rev);
    ASN1_INTEGER_free(i);
    BN_free(bn);
  }
  // The times are freed only after the loop, which still uses last as every revocation date.
  ASN1_TIME_free(last);
  ASN1_TIME_free(next);
  // Entries are sorted by serial before signing, since sorting afterwards would change the signed
  // content.
  ok = ok && X509_CRL_sort(crl.get()) == 1 &&
       X509_CRL_sign(crl.get(), issuer_key.handle().key, EVP_sha256()) > 0;
  if (!ok) return Error{"cannot create the CRL"};
  unsigned char* buf = nullptr;
  const int n = i2d_X509_CRL(crl.get(), &buf);
  if (n <= 0) return Error{"cannot encode the CRL"};
  Bytes out(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}

namespace {

struct VerifyState {
  ChainProblems problems = 0;
};

// Depth 0 is the leaf, chain.front(); any greater depth is one of its issuers.
ChainProblem by_depth(int depth, ChainProblem leaf, ChainProblem issuer) {
  return depth == 0 ? leaf : issuer;
}

// Records every problem and lets the validation go on, so that the caller
// sees all of them and decides which one counts.
int verify_callback(int ok, X509_STORE_CTX* ctx) {
  // A nonzero ok means the check passed and there is nothing to record.
  if (ok) return 1;
  auto* state = static_cast<VerifyState*>(X509_STORE_CTX_get_app_data(ctx));
  const int depth = X509_STORE_CTX_get_error_depth(ctx);
  // top is the depth of the last certificate in the chain built so far.
  const int top = sk_X509_num(X509_STORE_CTX_get0_chain(ctx)) - 1;
  // Any error not named below is recorded as SignatureInvalid.
  ChainProblem p = ChainProblem::SignatureInvalid;
  switch (X509_STORE_CTX_get_error(ctx)) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      p = ChainProblem::ChainIncomplete;
      break;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
      p = ChainProblem::Untrusted;
      break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      p = by_depth(depth, ChainProblem::TimeInvalid, ChainProblem::IssuerTimeInvalid);
      break;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_INVALID_PURPOSE:
      p = by_depth(depth, ChainProblem::UseNotAllowed, ChainProblem::IssuerUseNotAllowed);
      break;
    case X509_V_ERR_CERT_REVOKED:
      p = by_depth(depth, ChainProblem::Revoked, ChainProblem::IssuerRevoked);
      break;
    case X509_V_ERR_UNABLE_TO_GET_CRL:
      // The anchor at the top has no issuer whose CRL could list it.
      if (depth >= top) return 1;
      [[fallthrough]];
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
    case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
    case X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION:
      p = by_depth(depth, ChainProblem::RevocationUnknown, ChainProblem::IssuerRevocationUnknown);
      break;
    default:
      break;
  }
  // Returning 1 for every error lets X509_verify_cert succeed despite problems, so callers must
  // read the returned bits.
  if (state) state->problems |= static_cast<std::uint32_t>(p);
  return 1;
}

}  // namespace

// Checks chain.front() as the leaf against trusted, building the path from the rest of chain and
// from issuers, with every certificate checked against crls at now. Returns the bits of every
// problem found, zero when none; an empty chain or a context that cannot be set up gives
// SignatureInvalid.
ChainProblems verify_chain(const std::vector<CertificatePtr>& chain,
                           const std::vector<CertificatePtr>& trusted,
                           const std::vector<CertificatePtr>& issuers,
                           const std::vector<Bytes>& crls, Clock::time_point now) {
  ossl::ErrorQueueGuard guard;
  constexpr auto kInvalid = static_cast<ChainProblems>(ChainProblem::SignatureInvalid);
  if (chain.empty()) return kInvalid;
  // ctx, declared last, is destroyed first, before the store and stacks it refers to. The
  // untrusted stack frees only itself, as the certificates stay owned by their handles; the CRL
  // stack frees the CRLs parsed here.
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
      sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_free(s); });
  std::unique_ptr<STACK_OF(X509_CRL), void (*)(STACK_OF(X509_CRL)*)> crl_stack(
      sk_X509_CRL_new_null(),
      [](STACK_OF(X509_CRL) * s) { sk_X509_CRL_pop_free(s, X509_CRL_free); });
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      &X509_STORE_CTX_free);
  if (!store || !untrusted || !crl_stack || !ctx) return kInvalid;
  for (const auto& c : trusted) X509_STORE_add_cert(store.get(), c->handle().x509);
  for (std::size_t i = 1; i < chain.size(); ++i)
    sk_X509_push(untrusted.get(), chain[i]->handle().x509);
  for (const auto& c : issuers) sk_X509_push(untrusted.get(), c->handle().x509);
  for (const auto& der : crls) {
    const unsigned char* p = der.data();
    // A CRL that is not valid DER is skipped, which can show up as RevocationUnknown for the
    // certificates it would cover.
    if (X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())))
      sk_X509_CRL_push(crl_stack.get(), crl);
  }
  if (X509_STORE_CTX_init(ctx.get(), store.get(), chain.front()->handle().x509, untrusted.get()) !=
      1) {
    return kInvalid;
  }
  VerifyState state;
  X509_STORE_CTX_set_app_data(ctx.get(), &state);
  // set0 lends the stack to the context, which does not free it.
  X509_STORE_CTX_set0_crls(ctx.get(), crl_stack.get());
  X509_STORE_CTX_set_verify_cb(ctx.get(), verify_callback);
  // PARTIAL_CHAIN lets a trusted certificate that is not self-signed end the path; CRL_CHECK with
  // CRL_CHECK_ALL asks for a CRL of every certificate in the path, not only the leaf;
  // CHECK_SS_SIGNATURE also verifies a self-signed anchor's signature.
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_CRL_CHECK |
                                          X509_V_FLAG_CRL_CHECK_ALL |
                                          X509_V_FLAG_CHECK_SS_SIGNATURE);
  // Validity is judged at now rather than the system clock.
  X509_STORE_CTX_set_time(ctx.get(), 0, Clock::to_time_t(now));
  const int r = X509_verify_cert(ctx.get());
  // A failure the callback never saw still reports SignatureInvalid rather than zero.
  if (r != 1 && state.problems == 0) state.problems = kInvalid;
  return state.problems;
}

}  // namespace opcua::crypto
