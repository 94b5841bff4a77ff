/*
 * Keeps a certificate store on disk and decides whether a peer's chain may be used. open lays out
 * the trusted, issuer and rejected folders; own_certificate loads or generates the application's
 * key and certificate, publishing each with a no-replace rename so servers starting together
 * settle on one pair. check_client applies the security policy, then verifies against certificates
 * and CRLs that reload_if_changed rereads when folder or file stamps change. Outcomes are cached
 * per chain under a generation counter bumped by every reload and whenever time crosses a validity
 * or CRL bound. mutex_ guards this shared state.
 */
#include "crypto/pki_store.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "crypto/file_rename.h"
#include "crypto/file_stamp.h"
#include "crypto/private_folder.h"
#include "opcua/datetime.h"
#include "opcua/log.h"
#include "opcua/status_codes.h"

namespace opcua::crypto {
namespace fs = std::filesystem;
namespace {

constexpr const char* kLog = "opcua::pki";
// Every folder open creates; kTrustFolders are the subset whose contents feed verification, so
// rejected/certs never triggers a reload.
constexpr const char* kFolders[] = {"trusted/certs", "trusted/crl", "issuers/certs", "issuers/crl",
                                    "rejected/certs"};
constexpr const char* kTrustFolders[] = {"trusted/certs", "trusted/crl", "issuers/certs",
                                         "issuers/crl"};

// Nothing for a path that is not a regular file, cannot be opened, fails while reading, or throws,
// for example on allocation.
std::optional<Bytes> read_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  try {
    Bytes out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Only regular files, sorted by path so certificates and CRLs load in a stable order; an error
// ends the walk and returns what was gathered so far.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// One DER element: its tag and contents; false when the bytes end early or
// the length is not one this reader takes (at most four length bytes).
bool next_element(ByteView& in, std::uint8_t& tag, ByteView& contents) {
  // Only single-byte tags are read. Example: 30 82 01 0A gives tag 0x30, two length bytes, length
  // 0x010A = 266, contents starting at offset 4.
  if (in.size() < 2) return false;
  tag = in[0];
  std::size_t length = in[1];
  std::size_t at = 2;
  if (length & 0x80) {
    const std::size_t count = length & 0x7F;
    // A count of zero is the indefinite form, which DER forbids.
    if (count == 0 || count > 4 || in.size() < at + count) return false;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | in[at + i];
    at += count;
  }
  // Written as a subtraction so a huge decoded length cannot overflow the comparison.
  if (in.size() - at < length) return false;
  contents = in.subspan(at, length);
  in = in.subspan(at + length);
  return true;
}

// A UTCTime (tag 0x17, YYMMDDHHMMSSZ) or GeneralizedTime (0x18,
// YYYYMMDDHHMMSSZ) as DER writes them (RFC 5280, 4.1.2.5).
std::optional<Clock::time_point> der_time(std::uint8_t tag, ByteView text) {
  const std::size_t year_digits = tag == 0x17 ? 2 : tag == 0x18 ? 4 : 0;
  // UTCTime has 2 + 10 digits plus Z, 13 characters; GeneralizedTime has 15. Fractional seconds or
  // offsets fail the length or trailing-Z test.
  if (year_digits == 0 || text.size() != year_digits + 11 || text.back() != 'Z')
    return std::nullopt;
  int fields[6] = {};
  std::size_t at = 0;
  for (int i = 0; i < 6; ++i) {
    const std::size_t width = i == 0 ? year_digits : 2;
    for (std::size_t k = 0; k < width; ++k, ++at) {
      if (text[at] < '0' || text[at] > '9') return std::nullopt;
      fields[i] = fields[i] * 10 + (text[at] - '0');
    }
  }
  // Two-digit years 00 to 49 become 20xx and 50 to 99 become 19xx, as RFC 5280 prescribes for
  // UTCTime.
  if (year_digits == 2) fields[0] += fields[0] < 50 ? 2000 : 1900;
  const std::chrono::year_month_day date{std::chrono::year(fields[0]),
                                         std::chrono::month(static_cast<unsigned>(fields[1])),
                                         std::chrono::day(static_cast<unsigned>(fields[2]))};
  // date.ok() refuses impossible days such as a 31st of a 30-day month; a leap second 60 is
  // refused too.
  if (!date.ok() || fields[3] > 23 || fields[4] > 59 || fields[5] > 59) return std::nullopt;
  return std::chrono::time_point_cast<Clock::duration>(
      std::chrono::sys_days(date) + std::chrono::hours(fields[3]) +
      std::chrono::minutes(fields[4]) + std::chrono::seconds(fields[5]));
}

// thisUpdate and, when present, nextUpdate of a DER CRL (RFC 5280, 5.1):
// the moments at which a validation against it may change. Nothing when
// the CRL does not read.
std::optional<std::vector<Clock::time_point>> crl_times(const Bytes& der) {
  ByteView in(der), list, tbs, item;
  std::uint8_t tag = 0;
  // The outer SEQUENCE is the CertificateList, and the first element inside it is the tbsCertList
  // SEQUENCE.
  if (!next_element(in, tag, list) || tag != 0x30 || !next_element(list, tag, tbs) || tag != 0x30)
    return std::nullopt;
  // version (optional), signature, issuer, thisUpdate, nextUpdate (optional)
  if (!next_element(tbs, tag, item)) return std::nullopt;
  // An INTEGER first is the version, so the element after it must be the signature algorithm.
  if (tag == 0x02 && !next_element(tbs, tag, item)) return std::nullopt;
  // Checks the signature algorithm is a SEQUENCE, then reads the issuer Name, also a SEQUENCE.
  if (tag != 0x30 || !next_element(tbs, tag, item) || tag != 0x30) return std::nullopt;
  std::vector<Clock::time_point> out;
  if (!next_element(tbs, tag, item)) return std::nullopt;
  const auto this_update = der_time(tag, item);
  if (!this_update) return std::nullopt;
  out.push_back(*this_update);
  // nextUpdate is optional, so it is taken only when the next tag is a time; anything else, such
  // as the revoked list, ends the read.
  if (!tbs.empty() && (tbs[0] == 0x17 || tbs[0] == 0x18)) {
    if (!next_element(tbs, tag, item)) return std::nullopt;
    const auto next_update = der_time(tag, item);
    if (!next_update) return std::nullopt;
    out.push_back(*next_update);
  }
  return out;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Two lower-case digits per byte: 8 random bytes give 16 characters.
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Writes `bytes` to a temporary file beside `target` and renames it in place
// without replacing anything: a crash leaves no half-written file, and of
// two writers racing the first one wins. False when `target` existed (or
// could not be written; `error` tells apart).
bool publish(const fs::path& target, const Bytes& bytes, bool secret, std::error_code& error) {
  error.clear();
  // The leading dot and random suffix keep temporary names hidden in listings and distinct between
  // concurrent writers.
  const auto temp = target.parent_path() /
                    fmt::format(".{}.{}.tmp", target.filename().string(), hex(random_bytes(8)));
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) {
      // Any failure to create the file is reported as permission_denied.
      error = std::make_error_code(std::errc::permission_denied);
      return false;
    }
    out.close();
    // The empty file is restricted before the secret is written, so the key never sits in a file
    // with wider permissions.
    if (secret) {
      fs::permissions(temp, fs::perms::owner_read | fs::perms::owner_write, error);
      if (error) {
        fs::remove(temp);
        return false;
      }
    }
    // Reopened with truncation; the permissions set above stay on the existing file.
    out.open(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(temp, ignored);
      error = std::make_error_code(std::errc::io_error);
      return false;
    }
  }
  // A false result with error clear means another writer's file already holds target.
  return rename_unless_taken(temp, target, error);
}

std::uint32_t status_of(ChainProblems p, bool trust_all) {
  using P = ChainProblem;
  // In the order of the checks: the first failing one is reported.
  const std::pair<P, StatusCode> order[] = {
      {P::SignatureInvalid, status::BadCertificateInvalid},
      {P::TimeInvalid, status::BadCertificateTimeInvalid},
      {P::IssuerTimeInvalid, status::BadCertificateIssuerTimeInvalid},
      {P::UseNotAllowed, status::BadCertificateUseNotAllowed},
      {P::IssuerUseNotAllowed, status::BadCertificateIssuerUseNotAllowed},
      {P::Revoked, status::BadCertificateRevoked},
      {P::IssuerRevoked, status::BadCertificateIssuerRevoked},
      {P::RevocationUnknown, status::BadCertificateRevocationUnknown},
      {P::IssuerRevocationUnknown, status::BadCertificateIssuerRevocationUnknown},
  };
  for (const auto& [bit, code] : order) {
    if (has(p, bit)) return code.code();
  }
  if (trust_all) return 0;
  if (has(p, P::ChainIncomplete)) return status::BadCertificateChainIncomplete.code();
  if (has(p, P::Untrusted)) return status::BadCertificateUntrusted.code();
  return 0;
}

std::string_view hash_name(Hash h) {
  switch (h) {
    case Hash::Md5:
      return "MD5";
    case Hash::Sha1:
      return "SHA-1";
    case Hash::Sha224:
      return "SHA-224";
    case Hash::Sha256:
      return "SHA-256";
    case Hash::Sha384:
      return "SHA-384";
    case Hash::Sha512:
      return "SHA-512";
    default:
      return "an unknown hash";
  }
}

std::string date_text(Clock::time_point t) {
  return DateTime::from_system_time(t).to_string();
}

// Why `status` refused the chain, in words that tell a user what to change.
std::string cause_of(std::uint32_t status, const std::vector<CertificatePtr>& chain,
                     const PolicyInfo& policy, Clock::time_point now) {
  const auto& leaf = *chain.front();
  const StatusCode code(status);
  if (code == status::BadCertificatePolicyCheckFailed) {
    // Repeats check_client's policy test to say which part failed: key size first, then the first
    // chain member signed with a hash other than SHA-256, SHA-384 or SHA-512.
    if (leaf.key_bits < policy.min_key_bits || leaf.key_bits > policy.max_key_bits) {
      return fmt::format("its key has {} bits; {} takes {} to {}", leaf.key_bits, policy.short_name,
                         policy.min_key_bits, policy.max_key_bits);
    }
    for (const auto& c : chain) {
      if (c->signature_hash != Hash::Sha256 && c->signature_hash != Hash::Sha384 &&
          c->signature_hash != Hash::Sha512) {
        return fmt::format("{} is signed with {}, too weak for {}",
                           c.get() == &leaf ? "it" : "a certificate of its chain",
                           hash_name(c->signature_hash), policy.short_name);
      }
    }
    return "it does not meet the security policy";
  }
  if (code == status::BadCertificateInvalid) return "a signature of its chain does not verify";
  if (code == status::BadCertificateTimeInvalid) {
    // Only the leaf's dates are named: if now is not before not_before, the leaf is reported
    // expired.
    return now < leaf.not_before ? fmt::format("not valid before {}", date_text(leaf.not_before))
                                 : fmt::format("expired on {}", date_text(leaf.not_after));
  }
  if (code == status::BadCertificateIssuerTimeInvalid)
    return "an issuer certificate of its chain is outside its validity period";
  if (code == status::BadCertificateUseNotAllowed) {
    const auto usage = leaf.key_usage.value_or(0);
    // The first key-usage flag found lacking is named; when the leaf has no key usage or has all
    // of them, the refusal came from other extensions.
    if (leaf.key_usage && leaf.is_ca && !(usage & kKeyCertSign))
      return "key usage lacks keyCertSign for a CA certificate";
    if (leaf.key_usage && !(usage & kDigitalSignature)) return "key usage lacks digitalSignature";
    if (leaf.key_usage && !(usage & (kKeyEncipherment | kDataEncipherment)))
      return "key usage lacks keyEncipherment and dataEncipherment";
    return "its extensions (basic constraints or extended key usage) do not allow this use";
  }
  if (code == status::BadCertificateIssuerUseNotAllowed)
    return "an issuer certificate of its chain may not sign certificates (no CA flag or no "
           "keyCertSign)";
  if (code == status::BadCertificateRevoked) return "revoked by its issuer's CRL";
  if (code == status::BadCertificateIssuerRevoked)
    return "an issuer certificate of its chain is revoked";
  if (code == status::BadCertificateRevocationUnknown)
    return "no current CRL of its issuer in trusted/crl or issuers/crl";
  if (code == status::BadCertificateIssuerRevocationUnknown)
    return "no current CRL for an issuer certificate of its chain";
  if (code == status::BadCertificateChainIncomplete)
    return "its issuer is in neither trusted/certs nor issuers/certs";
  if (code == status::BadCertificateUntrusted) return "not trusted";
  // Codes not listed above are reported by name.
  return std::string(code.name());
}

}  // namespace

// At most 200 characters, with control characters and DEL replaced by '?'; bytes from 0x80 pass
// unchanged.
std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text.substr(0, 200)) {
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7F) ? '?' : c;
  }
  return out;
}

Result<std::shared_ptr<PkiStore>> PkiStore::open(fs::path dir, std::size_t max_rejected) {
  std::error_code ec;
  // Made absolute so later joins do not depend on the working directory; on error dir stays as it
  // was.
  dir = fs::absolute(dir, ec);
  for (const char* folder : kFolders) {
    fs::create_directories(dir / folder, ec);
    // The directory test also catches a path that already exists as something other than a
    // directory.
    if (ec || !fs::is_directory(dir / folder)) {
      return Error{fmt::format("cannot set up its certificate store {}: {}",
                               (dir / folder).string(), ec ? ec.message() : "not a directory")};
    }
  }
  return std::shared_ptr<PkiStore>(new PkiStore(std::move(dir), max_rejected));
}

std::optional<OwnCertificate> PkiStore::own_certificate(const fs::path& certificate_path,
                                                        const fs::path& key_path, bool create,
                                                        const OwnIdentity& identity,
                                                        std::string& problem) {
  // An absolute certificate_path or key_path replaces dir_ when joined, so files may live outside
  // the store.
  const fs::path cert_file = dir_ / certificate_path;
  const fs::path key_file = dir_ / key_path;
  std::error_code ec;
  for (const auto& folder : {cert_file.parent_path(), key_file.parent_path()}) {
    fs::create_directories(folder, ec);
    if (ec) {
      problem = fmt::format("cannot create {}: {}", folder.string(), ec.message());
      return std::nullopt;
    }
  }
  // Failing to restrict the key folder is only a warning; loading goes on.
  make_private_folder(key_file.parent_path(), ec);
  if (ec) {
    log(LogLevel::Warn, kLog, "cannot restrict access to {}: {}", key_file.parent_path().string(),
        ec.message());
  }

  auto read_key = [&]() -> PrivateKeyPtr {
    auto pem = read_file(key_file);
    if (!pem) return nullptr;
    auto key = load_private_key(*pem);
    // The PEM text holds the private key, so it is wiped once parsed, whether or not parsing
    // worked.
    wipe(*pem);
    return key ? *key : nullptr;
  };
  auto read_cert = [&]() -> CertificatePtr {
    auto der = read_file(cert_file);
    if (!der) return nullptr;
    auto c = load_certificate(*der);
    return c ? *c : nullptr;
  };
  // What another server starting on the same store has just published. On
  // Windows its rename still holds the file for a moment, and an open
  // meanwhile fails with a sharing violation: try again for a while.
  auto read_won = [](auto read) {
    // At most 20 reads with 50 ms pauses between them, about 950 ms in all; the 20th result is
    // returned even if empty.
    for (int attempt = 1;; ++attempt) {
      auto value = read();
      if (value || attempt == 20) return value;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
  // On an error fs::exists returns false and ec is overwritten by the next call; only the
  // existence flags are used.
  const bool key_exists = fs::exists(key_file, ec);
  const bool cert_exists = fs::exists(cert_file, ec);
  PrivateKeyPtr key = key_exists ? read_key() : nullptr;
  CertificatePtr cert = cert_exists ? read_cert() : nullptr;

  // A key is generated only when both files are absent; if only one exists, the other is never
  // made to match it.
  if (!key_exists && !cert_exists && create) {
    auto fresh = generate_rsa_key(2048);
    auto pem = private_key_pem(*fresh);
    // mine is false with ec clear when another process published first; its key is then read
    // instead of ours.
    const bool mine = publish(key_file, pem, true, ec);
    wipe(pem);
    if (ec) {
      problem = fmt::format("cannot write {}: {}", key_file.string(), ec.message());
      return std::nullopt;
    }
    // Another server starting on the same store may have won the race.
    key = mine ? fresh : read_won(read_key);
    log(LogLevel::Info, kLog, "created the private key {}", key_file.string());
  }
  // A certificate that exists but did not read may still be being renamed by another server;
  // read_won retries, and if it still fails, the check below reports it.
  if (key && !cert && create && fs::exists(cert_file, ec)) {
    // Written meanwhile by another server starting on the same store.
    cert = read_won(read_cert);
  } else if (key && !cert && create) {
    CertificateRequest r;
    r.common_name = identity.application_name;
    r.domain_component = identity.host;
    r.uri = identity.application_uri;
    const bool is_ip = identity.host.find_first_not_of("0123456789.") == std::string::npos ||
                       identity.host.find(':') != std::string::npos;
    (is_ip ? r.ip_addresses : r.dns_names).push_back(identity.host);
    r.key_usage = kDigitalSignature | kNonRepudiation | kKeyEncipherment | kDataEncipherment;
    r.server_and_client_auth = true;
    // Backdated by a day, so peers whose clocks lag by less than that already see it as valid;
    // 3652 days is about ten years.
    r.not_before = Clock::now() - std::chrono::hours(24);
    r.not_after = Clock::now() + std::chrono::hours(24 * 3652);
    auto made = create_certificate(r, *key);
    if (!made) {
      problem = made.error();
      return std::nullopt;
    }
    const bool mine = publish(cert_file, (*made)->der(), false, ec);
    if (ec) {
      problem = fmt::format("cannot write {}: {}", cert_file.string(), ec.message());
      return std::nullopt;
    }
    cert = mine ? *made : read_won(read_cert);
    if (mine) log(LogLevel::Info, kLog, "created the certificate {}", cert_file.string());
  }
  // The message tells apart both files missing from one being missing or unreadable.
  if (!key || !cert) {
    problem = !key_exists && !cert_exists
                  ? "the certificate and private key are missing"
                  : fmt::format("{} is missing or unusable",
                                !key ? key_file.string() : cert_file.string());
    return std::nullopt;
  }
  if (!key_matches(*cert, *key)) {
    problem = "the private key does not match the certificate";
    return std::nullopt;
  }
  // Keys outside 2048 to 4096 bits are refused even when they match the certificate.
  if (key->bits() < 2048 || key->bits() > 4096) {
    problem = fmt::format("the key has {} bits (2048 to 4096 are usable)", key->bits());
    return std::nullopt;
  }
  const auto& host = identity.host;
  const bool host_ok =
      std::find(cert->dns_names.begin(), cert->dns_names.end(), host) != cert->dns_names.end() ||
      std::find(cert->ip_addresses.begin(), cert->ip_addresses.end(), host) !=
          cert->ip_addresses.end();
  // A mismatched URI or host, like an expiry within 30 days below, only warns; the pair is still
  // returned.
  if (cert->uri != identity.application_uri || !host_ok) {
    log(LogLevel::Warn, kLog,
        "the certificate {} names another application URI or host; delete it and {} to have both "
        "made anew",
        cert_file.string(), key_file.string());
  }
  if (cert->not_after < Clock::now() + std::chrono::hours(24 * 30)) {
    log(LogLevel::Warn, kLog,
        "the certificate {} expires within 30 days; delete it and {} to have both made anew",
        cert_file.string(), key_file.string());
  }
  return OwnCertificate{cert, key};
}

void PkiStore::reload_if_changed(Clock::time_point now) {
  // The folders change when a file comes or goes; a file copied over
  // another changes only its own time and size.
  std::vector<std::int64_t> stamps;
  std::vector<std::uintmax_t> sizes;
  std::error_code ec;
  // stamps holds the four folder stamps first, then one per file in files_; sizes holds one per
  // file. The layout must match the one stored below for the comparison to mean anything.
  for (const char* folder : kTrustFolders) stamps.push_back(write_stamp(dir_ / folder));
  for (const auto& f : files_) {
    stamps.push_back(write_stamp(f));
    sizes.push_back(fs::file_size(f, ec));
  }
  // A generation of 0 means nothing was ever loaded, so the first call always reads.
  if (generation_ != 0 && stamps == stamps_ && sizes == sizes_) {
    follow_time(now);
    return;
  }
  // Each file's stamp is taken before it is read: a change while reading
  // shows at the next check.
  stamps.resize(std::size(kTrustFolders));
  sizes.clear();
  files_.clear();
  // Records each file before reading it, so a file that fails to read is still watched and a later
  // fix triggers a reload.
  auto read = [&](const fs::path& f) {
    files_.push_back(f);
    stamps.push_back(write_stamp(f));
    sizes.push_back(fs::file_size(f, ec));
    return read_file(f);
  };
  auto certs = [&](const char* folder) {
    std::vector<CertificatePtr> out;
    for (const auto& f : files_in(dir_ / folder)) {
      const auto bytes = read(f);
      if (!bytes) continue;
      if (auto c = load_certificate(*bytes)) {
        out.push_back(*c);
      } else {
        log(LogLevel::Warn, kLog, "{} is not a certificate; ignored", f.string());
      }
    }
    return out;
  };
  // files_ ends up in this order: trusted certificates, issuer certificates, trusted CRLs, issuer
  // CRLs.
  trusted_ = certs("trusted/certs");
  issuers_ = certs("issuers/certs");
  crls_.clear();
  for (const char* folder : {"trusted/crl", "issuers/crl"}) {
    for (const auto& f : files_in(dir_ / folder)) {
      // CRLs are kept as raw bytes; find_time_bounds and verify_chain parse them.
      if (auto bytes = read(f)) crls_.push_back(std::move(*bytes));
    }
  }
  stamps_ = std::move(stamps);
  sizes_ = std::move(sizes);
  // A new generation makes every cached outcome stale.
  ++generation_;
  find_time_bounds(now);
}

void PkiStore::follow_time(Clock::time_point now) {
  // Outcomes are reused only while now stays in the half-open range from bound_low_ to
  // bound_high_; crossing either edge forces re-verification.
  if (now < bound_low_ || now >= bound_high_) {
    ++generation_;
    find_time_bounds(now);
  }
}

void PkiStore::find_time_bounds(Clock::time_point now) {
  // bound_low_ ends as the latest store time not after now and bound_high_ as the earliest after
  // it. Example: one certificate valid from t0 to t1 with t0 <= now < t1 gives bounds t0 and t1.
  bound_low_ = Clock::time_point::min();
  bound_high_ = Clock::time_point::max();
  const auto add = [&](Clock::time_point t) {
    if (t <= now) {
      bound_low_ = std::max(bound_low_, t);
    } else {
      bound_high_ = std::min(bound_high_, t);
    }
  };
  for (const auto* list : {&trusted_, &issuers_}) {
    for (const auto& c : *list) {
      add(c->not_before);
      add(c->not_after);
    }
  }
  for (const auto& crl : crls_) {
    const auto times = crl_times(crl);
    if (!times) {
      // Unknown bounds: no outcome is reused.
      bound_low_ = bound_high_ = now;
      return;
    }
    for (const auto t : *times) add(t);
  }
}

// The caller must hold mutex_, and chain must be non-null when key is not yet cached. When full,
// the least recently used entry, the one with the smallest used stamp, is evicted by a linear
// search.
PkiStore::CachedChain& PkiStore::cached(std::string key, const std::vector<CertificatePtr>* chain) {
  auto it = chains_.find(key);
  if (it == chains_.end()) {
    if (chains_.size() >= kCachedChains) {
      chains_.erase(std::min_element(
          chains_.begin(), chains_.end(),
          [](const auto& a, const auto& b) { return a.second.used < b.second.used; }));
    }
    it = chains_.emplace(std::move(key), CachedChain{*chain}).first;
  }
  it->second.used = ++clock_;
  return it->second;
}

Result<std::vector<CertificatePtr>> PkiStore::parse_chain(ByteView der) {
  // The key is the raw DER bytes; entries created here and in check_client share the map and match
  // when the bytes are equal.
  std::string key(reinterpret_cast<const char*>(der.data()), der.size());
  {
    std::lock_guard lock(mutex_);
    if (auto it = chains_.find(key); it != chains_.end()) {
      it->second.used = ++clock_;
      return it->second.chain;
    }
  }
  // Parsed without the lock so other callers are not held up. If two threads parse the same bytes,
  // cached keeps the first entry and the second caller still gets its own result. Failures are not
  // cached.
  auto parsed = parse_certificate_chain(der);
  if (!parsed) return parsed;
  std::lock_guard lock(mutex_);
  cached(std::move(key), &*parsed);
  return parsed;
}

std::uint32_t PkiStore::check_client(const std::vector<CertificatePtr>& chain,
                                     const PolicyInfo& policy, bool trust_all,
                                     Clock::time_point now, std::string* cause) {
  if (chain.empty()) {
    if (cause) *cause = "no certificate";
    return status::BadCertificateInvalid.code();
  }
  const auto& leaf = *chain.front();
  std::uint32_t status = 0;
  const auto weak = [](Hash h) {
    return h != Hash::Sha256 && h != Hash::Sha384 && h != Hash::Sha512;
  };
  // The policy is checked without the lock; a failure here skips chain verification entirely and
  // goes straight to rejection.
  if (leaf.key_bits < policy.min_key_bits || leaf.key_bits > policy.max_key_bits ||
      std::any_of(chain.begin(), chain.end(),
                  [&](const auto& c) { return weak(c->signature_hash); })) {
    status = status::BadCertificatePolicyCheckFailed.code();
  }
  std::lock_guard lock(mutex_);
  // The lock is held from here to the end, including keep_rejected and cause_of.
  if (status == 0) {
    std::string key;
    for (const auto& c : chain) key.append(c->der().begin(), c->der().end());
    auto& entry = cached(std::move(key), &chain);
    // The folders are looked at unless this chain passed lately.
    const auto steady = std::chrono::steady_clock::now();
    const bool passed = generation_ != 0 && entry.generation == generation_ &&
                        status_of(entry.problems, trust_all) == 0;
    // Only a chain that passed under the current generation skips the folder scan, and only within
    // recheck_interval_ of the last scan; a failing chain always rescans, so a newly trusted
    // certificate takes effect at once.
    if (passed && steady - scanned_ < recheck_interval_) {
      follow_time(now);
    } else {
      reload_if_changed(now);
      scanned_ = steady;
    }
    // The leaf's own dates are not among the store's time bounds, so each chain member's validity
    // period is tested on every call.
    const bool in_period = std::all_of(chain.begin(), chain.end(), [&](const auto& c) {
      return c->not_before <= now && now < c->not_after;
    });
    ChainProblems problems = entry.problems;
    if (!in_period || entry.generation != generation_) {
      problems = verify_chain(chain, trusted_, issuers_, crls_, now);
      entry.problems = problems;
      // An outcome found outside the validity period is stored under generation 0, which never
      // equals a loaded generation, so it is never reused.
      entry.generation = in_period ? generation_ : 0;
    }
    // The key usage of the application certificate, when it says any.
    constexpr std::uint32_t kEncipher = kKeyEncipherment | kDataEncipherment;
    // Applied on every call on top of the cached outcome: a leaf whose key usage is present must
    // allow digital signature and at least one kind of encipherment.
    if (leaf.key_usage &&
        (!(*leaf.key_usage & kDigitalSignature) || !(*leaf.key_usage & kEncipher))) {
      problems |= static_cast<ChainProblems>(ChainProblem::UseNotAllowed);
    }
    status = status_of(problems, trust_all);
  }
  if (status == 0) return 0;
  const auto kept = keep_rejected(leaf);
  if (cause) {
    *cause = cause_of(status, chain, policy, now);
    if (!kept.empty()) *cause += fmt::format(": copied to rejected/certs/{}", kept);
  }
  return status;
}

std::string PkiStore::keep_rejected(const Certificate& leaf) {
  const fs::path folder = dir_ / "rejected/certs";
  // The name never comes from the certificate's own texts.
  const auto name = hex(leaf.thumbprint) + ".der";
  const fs::path target = folder / name;
  std::error_code ec;
  if (fs::exists(target, ec)) return name;
  // A false result with ec clear means another writer took the name first; its copy counts as
  // kept.
  if (!publish(target, leaf.der(), false, ec) && ec) {
    log(LogLevel::Warn, kLog, "cannot keep the rejected certificate {}: {}", target.string(),
        ec.message());
    return {};
  }
  auto files = files_in(folder);
  if (files.size() <= max_rejected_) return name;
  std::vector<std::pair<fs::file_time_type, fs::path>> aged;
  for (auto& f : files) aged.emplace_back(fs::last_write_time(f, ec), std::move(f));
  std::sort(aged.begin(), aged.end());
  // Removes the oldest files by write time until max_rejected_ remain: with max_rejected_ 100 and
  // 103 files, indices 0 to 2 go.
  for (std::size_t i = 0; i + max_rejected_ < aged.size(); ++i) fs::remove(aged[i].second, ec);
  // Empty when pruning removed the copy just written.
  return fs::exists(target, ec) ? name : std::string();
}

}  // namespace opcua::crypto
