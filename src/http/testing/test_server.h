// Test-only: an HTTPS (or plain HTTP) server on a loopback address with a
// self-signed certificate it makes at start, answering from a script and
// recording what it was sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/testing/temp_dir.h"
#include "http/client.h"

namespace pellomar::http::testing {

struct Answer {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  // Read the request, then never answer (until the server stops).
  bool never = false;
  // Wait this long before answering.
  std::chrono::milliseconds delay{0};
  // Read the request, then answer once the test calls Release.
  bool held = false;
};

struct ServerOptions {
  bool tls = true;
  std::string address = "127.0.0.1";  // a loopback address, "::1" included
};

// An ECDSA P-256 certificate, its own authority, for 127.0.0.1, 127.0.0.2,
// ::1 and localhost, written as cert.pem and key.pem into dir.
struct CertificateFiles {
  std::string cert;
  std::string key;
};
Result<CertificateFiles> WriteTestCertificate(const std::string& dir);

struct SeenRequest {
  std::string method;
  std::string target;  // path and query
  std::vector<Header> headers;
  std::string body;
  std::string HeaderValue(std::string_view name) const;
};

class TlsServer {
 public:
  // Listens on port 0 of the address; the certificate as WriteTestCertificate's.
  static Result<std::unique_ptr<TlsServer>> Start(ServerOptions options = {});
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::uint16_t Port() const { return port_; }
  // "https://127.0.0.1:<port>" ("http" when plain, brackets around IPv6).
  std::string BaseURL() const;
  // The most requests that were being answered at one moment.
  int MaxInFlight() const;
  // The certificate as a PEM file, for the client's CA option.
  const std::string& CaFile() const { return ca_file_; }

  // Queues the next answer; with the queue empty the server answers 500.
  void Push(Answer a);
  // Lets every held answer, and every later one, go out.
  void Release();
  std::vector<SeenRequest> Requests() const;
  // Blocks until at least n requests were recorded; false after `max`.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds max) const;

  struct Impl;

 private:
  TlsServer() = default;
  void acceptLoop();
  void serve(int fd);

  std::unique_ptr<Impl> impl_;
  ServerOptions opts_;
  std::uint16_t port_ = 0;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
  std::unique_ptr<pellomar::testing::TempDir> dir_;  // holds the certificate file
  std::string ca_file_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  bool released_ = false;
  std::deque<Answer> answers_;
  std::vector<SeenRequest> seen_;
  std::vector<int> open_fds_;
  std::vector<std::thread> conns_;
  std::thread acceptor_;
};

}  // namespace pellomar::http::testing
