#pragma once

// The server's certificate store: its own certificate and key, and the
// folders that decide whether a client certificate is trusted.
//
//   own/cert.der, private/private.pem   (the paths are configurable)
//   trusted/certs, trusted/crl          trusted application or CA certificates, their CRLs
//   issuers/certs, issuers/crl          CAs that build chains without being trusted
//   rejected/certs                      copies of refused client certificates
//
// Certificates are read in DER or PEM whatever their file names. The trust
// folders are reread whenever one of them or a file in them changed, so
// moving a file from rejected/certs to trusted/certs, or copying a new CRL
// over the old one, needs no restart.
//
// Clients reconnect with the same certificates, so the store keeps the last
// chains it saw parsed, each with the outcome of its path validation. That
// outcome is reused only while it cannot have changed: the trust folders
// are the same, no certificate or CRL of the store crossed the start or end
// of its validity since, and every certificate of the chain is within its
// validity period (checked at each use). A client whose chain passed is
// accepted again without looking at the folders while they were looked at
// less than `recheck_interval` ago: a certificate taken out of the trust
// list, or a CRL that revokes it, takes effect within that delay. A chain
// that was refused always has the folders looked at, so a certificate just
// moved into trusted/ is accepted at its next handshake.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/policy.h"
#include "opcua/result.h"

namespace opcua::crypto {

struct OwnCertificate {
  CertificatePtr certificate;
  PrivateKeyPtr key;
};

// What the own certificate should say of the application.
struct OwnIdentity {
  std::string application_name;
  std::string application_uri;
  std::string host;
};

class PkiStore {
 public:
  // Creates the missing folders; an error text when the store cannot be
  // set up (the directory or a folder cannot be created or read).
  static Result<std::shared_ptr<PkiStore>> open(std::filesystem::path dir,
                                                std::size_t max_rejected);

  const std::filesystem::path& dir() const { return dir_; }

  // Reads the own certificate and key; when both are missing and `create`
  // is set, makes them; when only the key exists, certifies it. Nothing
  // (with the reason in `problem`) when no usable pair results. An existing
  // file is never replaced.
  std::optional<OwnCertificate> own_certificate(const std::filesystem::path& certificate_path,
                                                const std::filesystem::path& key_path, bool create,
                                                const OwnIdentity& identity, std::string& problem);

  // The UA status of a client chain (leaf first) under `policy`: 0 when it
  // may be used. `trust_all` accepts a certificate that is only untrusted
  // or whose issuer is unknown. Refused certificates are copied to
  // rejected/certs; `cause`, when given, gets why in words a user can act
  // on, with the file of the copy.
  std::uint32_t check_client(const std::vector<CertificatePtr>& chain, const PolicyInfo& policy,
                             bool trust_all, Clock::time_point now = Clock::now(),
                             std::string* cause = nullptr);

  // The chain (leaf first) in `der`, as parse_certificate_chain reads it;
  // a chain seen lately comes parsed from the store's cache.
  Result<std::vector<CertificatePtr>> parse_chain(ByteView der);

  // How many chains the cache keeps, the least recently used going first.
  static constexpr std::size_t kCachedChains = 64;
  static constexpr std::chrono::milliseconds kRecheckInterval{100};
  void set_recheck_interval(std::chrono::milliseconds interval) { recheck_interval_ = interval; }

 private:
  struct CachedChain {
    std::vector<CertificatePtr> chain;
    std::uint64_t used = 0;        // the cache's clock at the last use
    std::uint64_t generation = 0;  // of the store when `problems` was found; 0: none
    ChainProblems problems = 0;
  };

  PkiStore(std::filesystem::path dir, std::size_t max_rejected)
      : dir_(std::move(dir)), max_rejected_(max_rejected) {}
  // Rereads the trust folders when one of them or a file in them changed.
  void reload_if_changed(Clock::time_point now);
  // A new generation when `now` left the validity bounds of the store.
  void follow_time(Clock::time_point now);
  void find_time_bounds(Clock::time_point now);
  CachedChain& cached(std::string key, const std::vector<CertificatePtr>* chain);
  // The file name of the copy in rejected/certs; empty when none is kept.
  std::string keep_rejected(const Certificate& leaf);

  std::filesystem::path dir_;
  std::size_t max_rejected_;
  std::mutex mutex_;
  std::vector<std::filesystem::path> files_;  // of the trust folders at the last load
  std::vector<std::int64_t> stamps_;          // of the folders, then of files_
  std::vector<std::uintmax_t> sizes_;         // of files_
  std::vector<CertificatePtr> trusted_;
  std::vector<CertificatePtr> issuers_;
  std::vector<Bytes> crls_;
  // Counts the loads and crossed validity bounds: a validation outcome of
  // another generation is stale.
  std::uint64_t generation_ = 0;
  // Around the time of the last check, the nearest validity bounds of the
  // store's certificates and CRLs: outcomes hold while time stays between.
  Clock::time_point bound_low_;
  Clock::time_point bound_high_;
  std::chrono::milliseconds recheck_interval_ = kRecheckInterval;
  std::chrono::steady_clock::time_point scanned_;  // when the folders were last looked at
  std::unordered_map<std::string, CachedChain> chains_;
  std::uint64_t clock_ = 0;
};

// Control characters replaced, at most 200 characters: for logging texts a
// peer chose.
std::string printable(std::string_view text);

}  // namespace opcua::crypto
