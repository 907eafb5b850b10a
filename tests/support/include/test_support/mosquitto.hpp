#pragma once
// A real mosquitto broker as a test fixture: loopback listeners on free ports with a
// generated configuration in a fresh temp folder, ready when constructed, stopped by
// PID when destroyed. With TLS, a test certificate authority and certificates made with
// openssl: a server certificate for localhost and 127.0.0.1, one for another host name,
// a client certificate, and an unrelated authority.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "test_support/process.hpp"

namespace test_support {

// The files of a test PKI, all PEM.
struct TestPki {
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert;  // localhost, 127.0.0.1
  std::filesystem::path server_key;
  std::filesystem::path other_cert;  // other.invalid only
  std::filesystem::path other_key;
  std::filesystem::path client_cert;
  std::filesystem::path client_key;
  std::filesystem::path wrong_ca_cert;  // an authority that signed none of these
};

// Generates the PKI in `dir`; fails the test (and throws) when openssl fails.
TestPki make_test_pki(const std::filesystem::path& dir);

struct MosquittoOptions {
  bool tls = false;
  // Extra lines for the plain listener's part of the configuration. The broker keeps
  // its defaults otherwise; a test that tunes a limit here says why.
  std::string extra = {};
  // Access rules as a site sets them: the contents of an acl_file (none when empty).
  std::string acl = {};
  // Users and their passwords for a password_file; when given, anonymous clients are
  // refused.
  std::vector<std::pair<std::string, std::string>> users = {};
};

class Mosquitto {
 public:
  explicit Mosquitto(MosquittoOptions options = {});
  ~Mosquitto();
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  // tcp://127.0.0.1:<port>
  [[nodiscard]] std::string uri() const;
  [[nodiscard]] int port() const { return port_; }
  // TLS listeners (with options.tls): the server certificate for localhost/127.0.0.1;
  // the certificate for another host; the localhost certificate with client
  // certificates required.
  [[nodiscard]] int tls_port() const { return tls_port_; }
  [[nodiscard]] int other_host_port() const { return other_host_port_; }
  [[nodiscard]] int client_cert_port() const { return client_cert_port_; }
  [[nodiscard]] const TestPki& pki() const { return pki_; }

  // Stops the broker (SIGTERM, bounded wait) and starts it again on the same ports.
  void stop();
  void start();
  [[nodiscard]] Process& process() { return *process_; }

 private:
  TempDir dir_;
  TestPki pki_;
  int port_ = 0;
  int tls_port_ = 0;
  int other_host_port_ = 0;
  int client_cert_port_ = 0;
  std::filesystem::path config_;
  std::unique_ptr<Process> process_;
};

// A loopback TCP port that was free a moment ago.
[[nodiscard]] int free_port();

}  // namespace test_support
