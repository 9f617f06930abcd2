/*
 * Runs a scripted HTTP server for client tests, with one thread and one request per connection.
 * Start makes a certificate, binds a free port and launches acceptLoop, which hands each accepted
 * descriptor to serve; serve records the request, takes the next queued answer, waits if told to,
 * and replies. mu_ guards the script, the record, the counters, the stop flags and the open
 * descriptors, and cv_ wakes waiters when a request is recorded, answers are released or the
 * server stops. The destructor depends on its order: flag and socket shutdowns first, then the
 * acceptor thread, then the connection threads.
 */
#include "http/testing/test_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <exception>

#include "common/file.h"
#include "common/path.h"
#include "common/strings.h"

namespace pellomar::http::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// The first match wins, whatever its case; a missing header and an empty one look the same to the
// caller.
std::string SeenRequest::HeaderValue(std::string_view name) const {
  for (const Header& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return "";
}

// Members are destroyed in reverse order, so the acceptor goes before the io_context it uses. The
// TLS context is filled even for a plain server, and the TLS streams share it.
struct TlsServer::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
};

namespace {

struct Pem {
  std::string cert;
  std::string key;
};

// Copies the bytes, as the pointer belongs to the BIO and dies with it. The length must come along
// because the data need not end in a zero byte.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// A fresh P-256 key and a self-signed certificate for the loopback names.
Result<Pem> makeCertificate() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), &X509_free);
  if (!key || !x) return Fail("making a test key failed");
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  // Valid from an hour ago until seven days ahead, so a slightly slow clock does not reject a new
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 7L * 86400);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equals subject and the key signs its own certificate, so a client that loads it as its
  // CA can verify the server.
  X509_set_issuer_name(x.get(), name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x.get(), x.get(), nullptr, nullptr, 0);
  const std::pair<int, const char*> exts[] = {
      {NID_subject_alt_name, "IP:127.0.0.1,IP:127.0.0.2,IP:::1,DNS:localhost"},
      {NID_basic_constraints, "critical,CA:TRUE"},
  };
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (ext == nullptr) return Fail("making a test certificate extension failed");
    // The certificate takes a copy, so the extension is still ours to free.
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(x.get(), key.get(), EVP_sha256()) == 0) return Fail("signing the test certificate failed");

  std::unique_ptr<BIO, decltype(&BIO_free)> cert(BIO_new(BIO_s_mem()), &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> pkey(BIO_new(BIO_s_mem()), &BIO_free);
  if (!PEM_write_bio_X509(cert.get(), x.get()) ||
      !PEM_write_bio_PrivateKey(pkey.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    return Fail("writing the test certificate failed");
  }
  return Pem{bioText(cert.get()), bioText(pkey.get())};
}

}  // namespace

// Each call makes a new key, so files from two calls do not match each other, nor the certificate
// of a running TlsServer.
Result<CertificateFiles> WriteTestCertificate(const std::string& dir) {
  auto pem = makeCertificate();
  if (!pem) return Fail(pem.error());
  CertificateFiles files{path::Join({dir, "cert.pem"}), path::Join({dir, "key.pem"})};
  if (auto st = file::WriteAtomic(files.cert, pem->cert, 0600); !st) return Fail(st.error());
  if (auto st = file::WriteAtomic(files.key, pem->key, 0600); !st) return Fail(st.error());
  return files;
}

Result<std::unique_ptr<TlsServer>> TlsServer::Start(ServerOptions options) {
  auto pem = makeCertificate();
  if (!pem) return Fail(pem.error());
  std::unique_ptr<TlsServer> s(new TlsServer());
  s->opts_ = std::move(options);
  try {
    s->dir_ = std::make_unique<pellomar::testing::TempDir>("pellomar-tls");
  } catch (const std::exception& e) {
    return Fail(std::string("making the certificate folder: ") + e.what());
  }
  s->ca_file_ = s->dir_->Join("ca.pem");
  // Only the certificate goes to disk, for clients to trust; the private key passes from memory
  // into the TLS context.
  if (auto st = file::WriteAtomic(s->ca_file_, pem->cert, 0600); !st) return Fail(st.error());

  s->impl_ = std::make_unique<Impl>();
  boost::system::error_code ec;
  s->impl_->tls.use_certificate_chain(asio::buffer(pem->cert), ec);
  if (!ec) s->impl_->tls.use_private_key(asio::buffer(pem->key), asio::ssl::context::pem, ec);
  tcp::endpoint ep(asio::ip::make_address(s->opts_.address, ec), 0);
  if (!ec) s->impl_->acceptor.open(ep.protocol(), ec);
  if (!ec) s->impl_->acceptor.bind(ep, ec);
  if (!ec) s->impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail("starting the test server: " + ec.message());
  // The bind asked for port 0, so the number the system chose is read back before any thread
  // starts.
  s->port_ = s->impl_->acceptor.local_endpoint().port();
  // The raw pointer stays valid when the unique_ptr moves to the caller, and the destructor joins
  // the thread before the object goes.
  s->acceptor_ = std::thread([p = s.get()] { p->acceptLoop(); });
  return s;
}

TlsServer::~TlsServer() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock, so a waiter cannot test its condition and then miss the wake-up, and
    // acceptLoop adds no descriptor after the loop below.
    stopping_ = true;
    // Wakes connections that wait for a request or for their answer.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  // Not joinable when Start failed before launching the thread; impl_ may then still be null.
  if (acceptor_.joinable()) {
    // A connection of our own wakes the blocking accept.
    boost::system::error_code ec;
    tcp::socket wake(impl_->io);
    wake.connect(tcp::endpoint(asio::ip::make_address(opts_.address, ec), port_), ec);
    acceptor_.join();
  }
  // With the acceptor gone conns_ no longer grows, so it needs no lock. Holding mu_ here would
  // deadlock, as serve takes it to finish.
  for (auto& t : conns_) t.join();
}

std::string TlsServer::BaseURL() const {
  const bool v6 = opts_.address.find(':') != std::string::npos;
  return std::string(opts_.tls ? "https://" : "http://") + (v6 ? "[" + opts_.address + "]" : opts_.address) + ":" +
         std::to_string(port_);
}

int TlsServer::MaxInFlight() const {
  std::lock_guard lock(mu_);
  return max_in_flight_;
}

// Wakes nobody, since serve does not wait for the queue to fill: push an answer before its request
// arrives, or that request gets the 500.
void TlsServer::Push(Answer a) {
  std::lock_guard lock(mu_);
  answers_.push_back(std::move(a));
}

void TlsServer::Release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

std::vector<SeenRequest> TlsServer::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

// Counts from the server's start, not from the last call: to wait for a second request, pass 2.
bool TlsServer::WaitForRequests(std::size_t n, std::chrono::milliseconds max) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, max, [&] { return seen_.size() >= n; });
}

void TlsServer::acceptLoop() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket sock(impl_->io);
    impl_->acceptor.accept(sock, ec);
    // Taken only once accept has returned; holding it while blocked would stall every connection
    // and the destructor.
    std::lock_guard lock(mu_);
    if (stopping_) return;
    if (ec) continue;
    // Detaches the descriptor from the shared io_context, so that serve can adopt it in one of its
    // own.
    int fd = sock.release(ec);
    if (ec) continue;
    // Listed before its thread starts, so that the destructor can always reach a connection that
    // is waiting.
    open_fds_.push_back(fd);
    conns_.emplace_back([this, fd] { serve(fd); });
  }
}

namespace {

// The socket under a TLS stream or a plain one.
tcp::socket& lowest(asio::ssl::stream<tcp::socket>& s) { return s.next_layer(); }
tcp::socket& lowest(tcp::socket& s) { return s; }
// Sends the TLS closing alert; a client may take a bare end of stream for a truncated answer.
void closeNotify(asio::ssl::stream<tcp::socket>& s, boost::system::error_code& ec) { s.shutdown(ec); }
void closeNotify(tcp::socket&, boost::system::error_code&) {}

}  // namespace

void TlsServer::serve(int fd) {
  asio::io_context io;
  const bool v6 = opts_.address.find(':') != std::string::npos;
  // One body for both stream types. A failure up to the read skips the answer but still reaches
  // the cleanup at the end.
  auto run = [&](auto& stream, auto handshake) {
    boost::system::error_code ec;
    lowest(stream).assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
    // Header and body go out as separate writes: without this the second
    // waits for the client's delayed acknowledgement (40 ms).
    if (!ec) lowest(stream).set_option(tcp::no_delay(true), ec);
    if (!ec) handshake(stream, ec);
    beast::flat_buffer buf;
    beast::http::request<beast::http::string_body> req;
    if (!ec) beast::http::read(stream, buf, req, ec);
    if (!ec) {
      Answer a;
      {
        // Recording and taking the answer share one lock, so answers are handed out in the order
        // the requests are recorded.
        std::lock_guard lock(mu_);
        SeenRequest seen{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
        for (const auto& f : req) seen.headers.push_back({std::string(f.name_string()), std::string(f.value())});
        seen_.push_back(std::move(seen));
        // The increment comes first, so this request counts itself: with one in flight and a
        // maximum of 1, both become 2.
        max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
        if (!answers_.empty()) {
          a = std::move(answers_.front());
          answers_.pop_front();
        } else {
          a.status = 500;
          a.body = "no answer scripted";
        }
      }
      cv_.notify_all();
      // never wins over held, and held over delay, so a held answer's delay is ignored. Stopping
      // ends all three waits.
      if (a.never || a.held || a.delay.count() > 0) {
        std::unique_lock lock(mu_);
        if (a.never) {
          cv_.wait(lock, [&] { return stopping_; });
        } else if (a.held) {
          cv_.wait(lock, [&] { return stopping_ || released_; });
        } else {
          cv_.wait_for(lock, a.delay, [&] { return stopping_; });
        }
      }
      if (!a.never) {
        beast::http::response<beast::http::string_body> res;
        res.version(11);
        res.result(static_cast<unsigned>(a.status));
        // set replaces, so of two scripted headers with one name only the last goes out.
        for (const Header& h : a.headers) res.set(h.name, h.value);
        res.body() = std::move(a.body);
        res.keep_alive(false);
        // Must follow the body, from whose size it works out Content-Length.
        res.prepare_payload();
        beast::http::write(stream, res, ec);
      }
      {
        // Answered: the request is no longer in flight, whether or not the
        // client says goodbye at the TLS level.
        std::lock_guard lock(mu_);
        --in_flight_;
      }
      if (!a.never) closeNotify(stream, ec);
    }
    std::lock_guard lock(mu_);
    // The descriptor closes with the stream; forget it first so that the
    // destructor never shuts down a number the system has handed out again.
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    lowest(stream).close(ec);
  };
  if (opts_.tls) {
    asio::ssl::stream<tcp::socket> stream(io, impl_->tls);
    run(stream, [](auto& s, boost::system::error_code& ec) { s.handshake(asio::ssl::stream_base::server, ec); });
    return;
  }
  tcp::socket sock(io);
  run(sock, [](auto&, boost::system::error_code&) {});
}

}  // namespace pellomar::http::testing
