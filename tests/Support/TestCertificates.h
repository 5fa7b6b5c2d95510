#pragma once
// A certificate authority and a server certificate it signed, made at test time with the `openssl` command in
// a temporary folder, so TLS tests run with verification on and trust only what they made.

#include <filesystem>
#include <string>

#include "Support/TempDir.h"

namespace morvantel::testing {

class TestCertificates {
 public:
  // A fresh CA (EC P-256) and a server certificate for `subjectAltNames` in openssl's syntax, valid from now
  // for `serverDays` (-1: it expired a day ago). Throws std::runtime_error with openssl's output when a step
  // fails.
  explicit TestCertificates(const std::string& subjectAltNames = "IP:127.0.0.1,DNS:localhost",
                            int serverDays = 2);

  // PEM of the CA certificate: what a client adds to its trust.
  const std::filesystem::path& CaFile() const { return caFile_; }
  // PEM of the server certificate and of its private key.
  const std::filesystem::path& CertificateFile() const { return certificateFile_; }
  const std::filesystem::path& KeyFile() const { return keyFile_; }

 private:
  TempDir dir_;
  std::filesystem::path caFile_;
  std::filesystem::path certificateFile_;
  std::filesystem::path keyFile_;
};

}  // namespace morvantel::testing
