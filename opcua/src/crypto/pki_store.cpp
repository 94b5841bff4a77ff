#include "crypto/pki_store.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "opcua/log.h"
#include "opcua/status_codes.h"

namespace opcua::crypto {
namespace fs = std::filesystem;
namespace {

constexpr const char* kLog = "opcua::pki";
constexpr const char* kFolders[] = {"trusted/certs", "trusted/crl", "issuers/certs", "issuers/crl",
                                    "rejected/certs"};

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

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Writes `bytes` to a temporary file beside `target` and links it in place
// without replacing anything: a crash leaves no half-written file, and of
// two writers racing the first one wins. False when `target` existed (or
// could not be written; `error` tells apart).
bool publish(const fs::path& target, const Bytes& bytes, bool secret, std::error_code& error) {
  error.clear();
  const auto temp = target.parent_path() /
                    fmt::format(".{}.{}.tmp", target.filename().string(), hex(random_bytes(8)));
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) {
      error = std::make_error_code(std::errc::permission_denied);
      return false;
    }
    out.close();
    if (secret) {
      fs::permissions(temp, fs::perms::owner_read | fs::perms::owner_write, error);
      if (error) {
        fs::remove(temp);
        return false;
      }
    }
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
  std::error_code link_error;
  fs::create_hard_link(temp, target, link_error);
  std::error_code ignored;
  fs::remove(temp, ignored);
  if (link_error && link_error != std::errc::file_exists) error = link_error;
  return !link_error;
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

}  // namespace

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
  dir = fs::absolute(dir, ec);
  for (const char* folder : kFolders) {
    fs::create_directories(dir / folder, ec);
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
  // Only the owner may look into the private folder.
  fs::permissions(key_file.parent_path(), fs::perms::owner_all, ec);

  auto read_key = [&]() -> PrivateKeyPtr {
    auto pem = read_file(key_file);
    if (!pem) return nullptr;
    auto key = load_private_key(*pem);
    wipe(*pem);
    return key ? *key : nullptr;
  };
  auto read_cert = [&]() -> CertificatePtr {
    auto der = read_file(cert_file);
    if (!der) return nullptr;
    auto c = load_certificate(*der);
    return c ? *c : nullptr;
  };
  const bool key_exists = fs::exists(key_file, ec);
  const bool cert_exists = fs::exists(cert_file, ec);
  PrivateKeyPtr key = key_exists ? read_key() : nullptr;
  CertificatePtr cert = cert_exists ? read_cert() : nullptr;

  if (!key_exists && !cert_exists && create) {
    auto fresh = generate_rsa_key(2048);
    auto pem = private_key_pem(*fresh);
    const bool mine = publish(key_file, pem, true, ec);
    wipe(pem);
    if (ec) {
      problem = fmt::format("cannot write {}: {}", key_file.string(), ec.message());
      return std::nullopt;
    }
    // Another server starting on the same store may have won the race.
    key = mine ? fresh : read_key();
    log(LogLevel::Info, kLog, "created the private key {}", key_file.string());
  }
  if (key && !cert && create && fs::exists(cert_file, ec)) {
    // Written meanwhile by another server starting on the same store.
    cert = read_cert();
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
    cert = mine ? *made : read_cert();
    if (mine) log(LogLevel::Info, kLog, "created the certificate {}", cert_file.string());
  }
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
  if (key->bits() < 2048 || key->bits() > 4096) {
    problem = fmt::format("the key has {} bits (2048 to 4096 are usable)", key->bits());
    return std::nullopt;
  }
  const auto& host = identity.host;
  const bool host_ok =
      std::find(cert->dns_names.begin(), cert->dns_names.end(), host) != cert->dns_names.end() ||
      std::find(cert->ip_addresses.begin(), cert->ip_addresses.end(), host) !=
          cert->ip_addresses.end();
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

void PkiStore::reload_if_changed() {
  std::vector<fs::file_time_type> stamps;
  std::error_code ec;
  for (const char* folder : {"trusted/certs", "trusted/crl", "issuers/certs", "issuers/crl"}) {
    stamps.push_back(fs::last_write_time(dir_ / folder, ec));
  }
  if (stamps == stamps_) return;
  stamps_ = std::move(stamps);
  auto certs = [&](const char* folder) {
    std::vector<CertificatePtr> out;
    for (const auto& f : files_in(dir_ / folder)) {
      const auto bytes = read_file(f);
      if (!bytes) continue;
      if (auto c = load_certificate(*bytes)) {
        out.push_back(*c);
      } else {
        log(LogLevel::Warn, kLog, "{} is not a certificate; ignored", f.string());
      }
    }
    return out;
  };
  trusted_ = certs("trusted/certs");
  issuers_ = certs("issuers/certs");
  crls_.clear();
  for (const char* folder : {"trusted/crl", "issuers/crl"}) {
    for (const auto& f : files_in(dir_ / folder)) {
      if (auto bytes = read_file(f)) crls_.push_back(std::move(*bytes));
    }
  }
}

std::uint32_t PkiStore::check_client(const std::vector<CertificatePtr>& chain,
                                     const PolicyInfo& policy, bool trust_all,
                                     Clock::time_point now) {
  if (chain.empty()) return status::BadCertificateInvalid.code();
  const auto& leaf = *chain.front();
  std::uint32_t status = 0;
  const auto weak = [](Hash h) {
    return h != Hash::Sha256 && h != Hash::Sha384 && h != Hash::Sha512;
  };
  if (leaf.key_bits < policy.min_key_bits || leaf.key_bits > policy.max_key_bits ||
      std::any_of(chain.begin(), chain.end(),
                  [&](const auto& c) { return weak(c->signature_hash); })) {
    status = status::BadCertificatePolicyCheckFailed.code();
  }
  std::lock_guard lock(mutex_);
  if (status == 0) {
    reload_if_changed();
    auto problems = verify_chain(chain, trusted_, issuers_, crls_, now);
    // The key usage of the application certificate, when it says any.
    constexpr std::uint32_t kEncipher = kKeyEncipherment | kDataEncipherment;
    if (leaf.key_usage &&
        (!(*leaf.key_usage & kDigitalSignature) || !(*leaf.key_usage & kEncipher))) {
      problems |= static_cast<ChainProblems>(ChainProblem::UseNotAllowed);
    }
    status = status_of(problems, trust_all);
  }
  if (status != 0) keep_rejected(leaf);
  return status;
}

void PkiStore::keep_rejected(const Certificate& leaf) {
  const fs::path folder = dir_ / "rejected/certs";
  // The name never comes from the certificate's own texts.
  const fs::path target = folder / (hex(leaf.thumbprint) + ".der");
  std::error_code ec;
  if (fs::exists(target, ec)) return;
  if (!publish(target, leaf.der(), false, ec) && ec) {
    log(LogLevel::Warn, kLog, "cannot keep the rejected certificate {}: {}", target.string(),
        ec.message());
    return;
  }
  auto files = files_in(folder);
  if (files.size() <= max_rejected_) return;
  std::vector<std::pair<fs::file_time_type, fs::path>> aged;
  for (auto& f : files) aged.emplace_back(fs::last_write_time(f, ec), std::move(f));
  std::sort(aged.begin(), aged.end());
  for (std::size_t i = 0; i + max_rejected_ < aged.size(); ++i) fs::remove(aged[i].second, ec);
}

}  // namespace opcua::crypto
