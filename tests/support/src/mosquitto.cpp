/*
 * Builds and runs a mosquitto broker for tests. It picks free loopback ports and writes a
 * configuration with a plain listener, an optional ACL and password file, and three optional TLS
 * listeners. For those it generates a throwaway PKI with the openssl command. The constructor
 * writes everything into its TempDir before calling start(), which waits for the broker's "
 * running" log line; stop() and start() can restart the same configuration on the same ports.
 */
#include "test_support/mosquitto.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace test_support {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs openssl inside dir so that relative file names land there; any nonzero status fails the
// test and throws.
void openssl(const fs::path& dir, std::vector<std::string> args) {
  ProcessOptions options;
  options.args = std::move(args);
  options.cwd = dir;
  const auto result = run("/usr/bin/openssl", std::move(options), 60s);
  if (result.status != 0) {
    ADD_FAILURE() << "openssl failed:\n" << result.err;
    throw std::runtime_error("openssl failed");
  }
}

void self_signed_ca(const fs::path& dir, const std::string& name) {
  // -nodes leaves the key unencrypted, so the broker reads it without a passphrase; the
  // certificate is valid for two days.
  openssl(dir, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + name, "-keyout",
                name + ".key", "-out", name + ".crt"});
}

// A key and a certificate signed by the CA "ca", with these subject alternative names.
void signed_cert(const fs::path& dir, const std::string& name, const std::string& san) {
  openssl(dir, {"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name, "-keyout", name + ".key", "-out",
                name + ".csr"});
  // The x509 step below reads the subjectAltName from this extension file through -extfile.
  std::ofstream(dir / (name + ".ext")) << "subjectAltName=" << san << "\n";
  openssl(dir, {"x509", "-req", "-in", name + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-days",
                "2", "-extfile", name + ".ext", "-out", name + ".crt"});
}

// Writes one listener block; require_certificate true makes the broker demand a client
// certificate.
void tls_listener(std::ostream& out, int port, const TestPki& pki, const fs::path& cert, const fs::path& key,
                  bool require_client_cert) {
  out << "listener " << port << " 127.0.0.1\n"
      << "cafile " << pki.ca_cert.string() << "\n"
      << "certfile " << cert.string() << "\n"
      << "keyfile " << key.string() << "\n"
      << "require_certificate " << (require_client_cert ? "true" : "false") << "\n";
}

}  // namespace

// Binding port 0 lets the kernel choose a free loopback port, which getsockname reads back; the
// socket is closed before returning, so another process may take the port before it is used.
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("no free port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

TestPki make_test_pki(const fs::path& dir) {
  fs::create_directories(dir);
  self_signed_ca(dir, "ca");
  // wrong-ca is a second CA that signs nothing here, since signed_cert always uses ca.crt and
  // ca.key.
  self_signed_ca(dir, "wrong-ca");
  signed_cert(dir, "server", "DNS:localhost,IP:127.0.0.1");
  signed_cert(dir, "other", "DNS:other.invalid");
  signed_cert(dir, "client", "DNS:client.invalid");
  // Started as root, mosquitto reads its certificates after dropping to its own user.
  for (auto folder = dir; folder != folder.root_path(); folder = folder.parent_path()) {
    if (folder == fs::temp_directory_path()) break;
    fs::permissions(folder,
                    fs::perms::others_read | fs::perms::others_exec | fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::add);
  }
  // Only the top level of dir is changed; every PKI file is written directly in dir.
  for (const auto& entry : fs::directory_iterator(dir)) {
    fs::permissions(entry.path(), fs::perms::others_read | fs::perms::group_read, fs::perm_options::add);
  }
  return {dir / "ca.crt",    dir / "server.crt", dir / "server.key", dir / "other.crt",
          dir / "other.key", dir / "client.crt", dir / "client.key", dir / "wrong-ca.crt"};
}

namespace {

// Started as root, mosquitto reads its access files after dropping to its own user.
void readable_by_all(const fs::path& path) {
  fs::permissions(path, fs::perms::others_read | fs::perms::group_read, fs::perm_options::add);
}

fs::path password_file(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& users) {
  const auto file = dir / "passwords";
  // Creates or truncates an empty file, so that mosquitto_passwd -b adds each user to it.
  std::ofstream(file).close();
  for (const auto& [user, password] : users) {
    ProcessOptions options;
    options.args = {"-b", file.string(), user, password};
    const auto result = run("/usr/bin/mosquitto_passwd", std::move(options), 30s);
    if (result.status != 0) {
      ADD_FAILURE() << "mosquitto_passwd failed:\n" << result.err;
      throw std::runtime_error("mosquitto_passwd failed");
    }
  }
  readable_by_all(file);
  return file;
}

}  // namespace

Mosquitto::Mosquitto(MosquittoOptions options) {
  port_ = free_port();
  // Search permission only: the broker's user can reach files by their path without being able to
  // list the folder.
  fs::permissions(dir_.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  // config_ is kept for start(), which passes it with -c.
  std::ofstream config(config_ = dir_.path() / "mosquitto.conf");
  // A broker as it ships: its limits stay at their defaults (Receive Maximum 20, 1000
  // queued messages per client), and a test that needs otherwise says why in `extra`.
  // Only what a test rig cannot do without: anonymous clients (mosquitto 2 refuses them
  // on a listener of the configuration's own) unless the test names users, and its log
  // on standard error.
  config << "allow_anonymous " << (options.users.empty() ? "true" : "false") << "\n"
         << "log_dest stderr\n"
         << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
         << options.extra << "\n";
  if (!options.acl.empty()) {
    const auto acl = dir_.write("acl", options.acl);
    readable_by_all(acl);
    config << "acl_file " << acl.string() << "\n";
  }
  // password_file() runs mosquitto_passwd once per user and throws on the first failure.
  if (!options.users.empty()) config << "password_file " << password_file(dir_.path(), options.users).string() << "\n";
  config << "listener " << port_ << " 127.0.0.1\n";
  if (options.tls) {
    // The PKI lives in the pki subfolder and is made only when TLS is requested.
    pki_ = make_test_pki(dir_.path() / "pki");
    tls_port_ = free_port();
    other_host_port_ = free_port();
    client_cert_port_ = free_port();
    tls_listener(config, tls_port_, pki_, pki_.server_cert, pki_.server_key, false);
    tls_listener(config, other_host_port_, pki_, pki_.other_cert, pki_.other_key, false);
    // The third listener reuses the server certificate but requires client certificates.
    tls_listener(config, client_cert_port_, pki_, pki_.server_cert, pki_.server_key, true);
  }
  config.close();
  start();
}

Mosquitto::~Mosquitto() {
  if (process_) process_->stop();
}

std::string Mosquitto::uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

void Mosquitto::stop() {
  if (process_) process_->stop(10s);
}

void Mosquitto::start() {
  ProcessOptions options;
  options.args = {"-c", config_.string()};
  process_ = std::make_unique<Process>(MOSQUITTO_PROGRAM, std::move(options));
  // Waits on stderr, where "log_dest stderr" sends the broker's log.
  if (!process_->wait_for_output(" running", 10s)) {
    ADD_FAILURE() << "mosquitto did not start:\n" << process_->output();
    throw std::runtime_error("mosquitto not ready");
  }
}

}  // namespace test_support
