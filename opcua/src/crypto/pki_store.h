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
// folders are reread whenever one of them changed, so moving a file from
// rejected/certs to trusted/certs needs no restart.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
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
  // rejected/certs.
  std::uint32_t check_client(const std::vector<CertificatePtr>& chain, const PolicyInfo& policy,
                             bool trust_all, Clock::time_point now = Clock::now());

 private:
  PkiStore(std::filesystem::path dir, std::size_t max_rejected)
      : dir_(std::move(dir)), max_rejected_(max_rejected) {}
  void reload_if_changed();
  void keep_rejected(const Certificate& leaf);

  std::filesystem::path dir_;
  std::size_t max_rejected_;
  std::mutex mutex_;
  std::vector<std::filesystem::file_time_type> stamps_;
  std::vector<CertificatePtr> trusted_;
  std::vector<CertificatePtr> issuers_;
  std::vector<Bytes> crls_;
};

// Control characters replaced, at most 200 characters: for logging texts a
// peer chose.
std::string printable(std::string_view text);

}  // namespace opcua::crypto
