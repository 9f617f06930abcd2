/*
 * Builds complete MIME messages as strings and hands them to libcurl for delivery. Both send
 * methods strip line breaks from the recipient, build the text and pass it to deliver, which
 * checks the context and the addresses before it sets up one transfer. The curl callbacks share an
 * Upload that lives on deliver's stack: onDebug must see the server accept the login before onRead
 * releases a byte, and onProgress stops the transfer once the context is done. The sender's own
 * configuration is only read.
 */
#include "mail/mail.h"

#include <curl/curl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>

#include "common/log.h"
#include "common/strings.h"

namespace pellomar::mail {

EmailConfig EmailConfigFromEnv(const std::function<std::string(std::string_view)>& lookup) {
  EmailConfig c;
  c.Host = lookup("SMTP_HOST");
  if (std::string port = lookup("SMTP_PORT"); !port.empty()) c.Port = port;
  c.User = lookup("SMTP_USER");
  c.Password = lookup("SMTP_PASS");
  c.From = lookup("SMTP_FROM");
  return c;
}

// The characters are dropped, not replaced, so text after a line break joins the text before it.
// Other control characters, such as a tab, stay.
std::string sanitizeHeader(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

namespace {

bool needsEncoding(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    // Plain char may be signed; without the cast a UTF-8 byte such as 0xC3 would be negative and
    // miss the test against "~". DEL (0x7F) lies above "~" and counts too.
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c > '~';
  });
}

// One character's Q form; "\" and '"' too, so the quoted parameter holds.
std::string qChar(unsigned char c) {
  // The underscore stands for a space, which is why a real underscore has to be escaped: "a_b c"
  // becomes "a=5Fb_c".
  if (c == ' ') return "_";
  if (c > 0x20 && c <= '~' && c != '=' && c != '?' && c != '_' && c != '\\' && c != '"') {
    return std::string(1, static_cast<char>(c));
  }
  return sprintf("=%02X", c);
}

// A parameter value between double quotes: "\" and '"' as quoted pairs.
std::string quoted(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// Bare LF and bare CR become CRLF: SMTP carries lines, not bytes.
std::string crlfLines(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 32);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += "\r\n";
      // Skips the LF of a pair already in place, so CR LF stays one line break, while LF CR gives
      // two.
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (s[i] == '\n') {
      out += "\r\n";
    } else {
      out += s[i];
    }
  }
  return out;
}

// Packs three bytes into 24 bits and writes them as four letters, with "=" for each missing byte.
// A lone "a" (0x61) gives the indexes 24 and 16, hence "YQ==". As 57 is a multiple of three,
// padding can only occur in the last line. Empty data adds nothing.
void appendBase64Lines(std::string& out, std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // 57 bytes make one line of 76 characters.
  for (std::size_t line = 0; line < data.size(); line += 57) {
    const std::size_t end = std::min(data.size(), line + 57);
    for (std::size_t i = line; i < end; i += 3) {
      std::uint32_t v = static_cast<unsigned char>(data[i]) << 16;
      // The cast matters here: a negative char would spread its sign bits over the byte already
      // placed above it.
      if (i + 1 < end) v |= static_cast<unsigned char>(data[i + 1]) << 8;
      if (i + 2 < end) v |= static_cast<unsigned char>(data[i + 2]);
      out += kAlphabet[(v >> 18) & 63];
      out += kAlphabet[(v >> 12) & 63];
      out += i + 1 < end ? kAlphabet[(v >> 6) & 63] : '=';
      out += i + 2 < end ? kAlphabet[v & 63] : '=';
    }
    out += "\r\n";
  }
}

std::string randomHex16() {
  std::random_device rd;
  std::uniform_int_distribution<unsigned> nibble(0, 15);
  std::string out;
  for (int i = 0; i < 16; ++i) out += "0123456789abcdef"[nibble(rd)];
  return out;
}

// Leaves the header block open: the caller must add its content headers and the blank line that
// ends them.
void headers(std::string& m, std::string_view from, std::string_view to, std::string_view subject) {
  m += "From: " + sanitizeHeader(from) + "\r\n";
  m += "To: " + sanitizeHeader(to) + "\r\n";
  m += "Subject: " + sanitizeHeader(subject) + "\r\n";
  m += "MIME-Version: 1.0\r\n";
}

void textPart(std::string& m, std::string_view body) {
  m += "Content-Type: text/plain; charset=UTF-8\r\n";
  m += "Content-Transfer-Encoding: 7bit\r\n\r\n";
  m += crlfLines(body);
  // In a multipart message this line break belongs to the delimiter that follows, which must start
  // on a line of its own.
  m += "\r\n";
}

}  // namespace

std::string QEncodeWords(std::string_view s) {
  if (!needsEncoding(s)) return std::string(s);
  // The opening and closing marks take 12 characters, leaving 63 for content. A two-byte character
  // takes six, so ten of them fit in one word.
  constexpr std::size_t kMaxWord = 75;
  constexpr std::string_view kOpen = "=?utf-8?Q?";
  constexpr std::string_view kClose = "?=";
  std::string out;
  std::string word;
  // Decoders drop the space between neighbouring encoded words, so splitting does not change the
  // text; real spaces travel as underscores.
  auto flush = [&] {
    if (!out.empty()) out += ' ';
    out += kOpen;
    out += word;
    out += kClose;
    word.clear();
  };
  // Stopping at four bytes keeps a piece within 12 characters even for malformed input, so it fits
  // into an empty word, and each round moves on by at least one byte.
  for (std::size_t i = 0; i < s.size();) {
    // Whole UTF-8 characters only: a lead byte and its continuations.
    std::size_t len = 1;
    while (i + len < s.size() && (static_cast<unsigned char>(s[i + len]) & 0xC0) == 0x80 && len < 4) ++len;
    std::string piece;
    for (std::size_t k = 0; k < len; ++k) piece += qChar(static_cast<unsigned char>(s[i + k]));
    if (!word.empty() && kOpen.size() + word.size() + piece.size() + kClose.size() > kMaxWord) flush();
    word += piece;
    i += len;
  }
  flush();
  return out;
}

std::string BuildMessageWithAttachment(std::string_view from, std::string_view to, std::string_view subject,
                                       std::string_view body, std::string_view filename, std::string_view content) {
  const std::string name = sanitizeHeader(filename);
  // Built from the length alone, so the same input usually gives the same message. Only the body
  // is searched for a clash, as base64 text has no "-" and cannot hold the delimiter.
  std::string boundary = "==Pellomar_Boundary_" + std::to_string(content.size());
  // A body holding the delimiter line would end the text part early.
  if (Contains(body, "--" + boundary)) boundary += "_" + randomHex16();
  std::string m;
  // Only an estimate to save reallocations: base64 grows by a third, and two line-end bytes per 57
  // input bytes come to about 1/28.
  m.reserve(content.size() * 4 / 3 + content.size() / 28 + body.size() + 1024);
  headers(m, from, to, subject);
  m += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
  m += "--" + boundary + "\r\n";
  textPart(m, body);
  m += "--" + boundary + "\r\n";
  // An unchanged result means the name needed no encoding, and then its quotes and backslashes
  // need escaping. An encoded name already carries them as =22 and =5C.
  const std::string encoded = QEncodeWords(name);
  m += "Content-Type: application/pdf; name=\"" + (encoded == name ? quoted(name) : encoded) + "\"\r\n";
  m += "Content-Transfer-Encoding: base64\r\n";
  m += "Content-Disposition: attachment; filename=\"" + quoted(name) + "\"\r\n\r\n";
  appendBase64Lines(m, content);
  m += "--" + boundary + "--\r\n";
  return m;
}

std::string BuildMessage(std::string_view from, std::string_view to, std::string_view subject, std::string_view body) {
  std::string m;
  headers(m, from, to, subject);
  textPart(m, body);
  return m;
}

EmailSender::EmailSender(EmailConfig cfg, TransportOptions transport)
    : cfg_(std::move(cfg)), transport_(std::move(transport)) {}

Status EmailSender::SendAlertWithAttachment(const Context& ctx, const std::string& to, const std::string& subject,
                                            const std::string& body, const std::string& filename,
                                            std::string_view content) const {
  // The same cleaned address serves the To header and the envelope, so the two cannot differ.
  const std::string cleanTo = sanitizeHeader(to);
  const std::string message = BuildMessageWithAttachment(cfg_.From, cleanTo, subject, body, filename, content);
  if (auto st = deliver(ctx, cleanTo, message); !st) return Fail(Wrap("sending email with attachment", st.error()));
  log::Info("email with attachment sent",
            {{"to", cleanTo}, {"subject", sanitizeHeader(subject)}, {"filename", sanitizeHeader(filename)}});
  return {};
}

Status EmailSender::SendAlert(const Context& ctx, const std::string& to, const std::string& subject,
                              const std::string& body) const {
  const std::string cleanTo = sanitizeHeader(to);
  if (auto st = deliver(ctx, cleanTo, BuildMessage(cfg_.From, cleanTo, subject, body)); !st) {
    return Fail(Wrap("sending alert email", st.error()));
  }
  return {};
}

namespace {

// Holds views of the caller's context and message, so both must outlive the transfer.
// curl_easy_perform runs the callbacks on the calling thread, so no lock is needed.
struct Upload {
  const Context* ctx = nullptr;
  std::string_view data;
  std::size_t pos = 0;
  bool authenticated = false;  // the server accepted our AUTH
  bool aborted = false;
};

size_t onRead(char* buf, size_t size, size_t n, void* arg) {
  auto* u = static_cast<Upload*>(arg);
  // curl goes on without AUTH when the server offers none: refuse to send.
  if (!u->authenticated) {
    u->aborted = true;
    return CURL_READFUNC_ABORT;
  }
  // Copies what fits and moves on; once all is sent it returns 0, which tells curl the upload is
  // complete. With a 16384-byte buffer, 40000 bytes go out as 16384, 16384, 7232 and then 0.
  const std::size_t k = std::min(size * n, u->data.size() - u->pos);
  std::memcpy(buf, u->data.data() + u->pos, k);
  u->pos += k;
  return k;
}

// Watches the dialogue for a successful AUTH; never logs it (it holds the
// credentials).
int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* arg) {
  auto* u = static_cast<Upload*>(arg);
  // 235 is SMTP's reply to a successful login, and the space after it marks the reply's last line.
  // The size is tested first because curl's data is not NUL-terminated.
  if (type == CURLINFO_HEADER_IN && size >= 4 && std::string_view(data, 4) == "235 ") u->authenticated = true;
  return 0;
}

int onProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Upload*>(arg)->ctx->Done() ? 1 : 0;
}

bool localHost(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// OpenSSL's default bundle, SSL_CERT_FILE first, as its own tools read it.
std::string defaultTrustFile() {
  if (const char* env = std::getenv(X509_get_default_cert_file_env()); env != nullptr && *env != '\0') return env;
  return X509_get_default_cert_file();
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

namespace {

// A control character (CR, LF, NUL among them) in an envelope address would
// end its SMTP command and start another.
bool validEnvelope(std::string_view address) {
  return std::none_of(address.begin(), address.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

}  // namespace

Status EmailSender::deliver(const Context& ctx, const std::string& to, const std::string& message) const {
  if (auto err = ctx.Err()) return Fail(*err);
  if (!validEnvelope(cfg_.From) || !validEnvelope(to)) return Fail(InvalidInputError("invalid envelope address"));
  // curl's global setup must run once per process; concurrent first sends wait here until it is
  // done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(transport_.timeout.Chrono());
  // The shorter limit wins: with 30 s configured and 12 s left in the context, the transfer gets
  // 12000 ms.
  if (auto dl = ctx.Deadline()) {
    timeout = std::min(timeout,
                       std::chrono::duration_cast<std::chrono::milliseconds>(*dl - std::chrono::steady_clock::now()));
  }
  // curl reads a timeout of 0 as no limit at all, so a spent deadline must end here. Less than a
  // millisecond left is cut to 0 and counts as spent.
  if (timeout.count() <= 0) return Fail(DeadlineExceededError());

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Fail("creating an SMTP transfer failed");
  CURL* c = easy.get();
  const bool implicitTLS = cfg_.Port == "465";
  const bool v6 = cfg_.Host.find(':') != std::string::npos;
  const std::string url =
      std::string(implicitTLS ? "smtps://" : "smtp://") + (v6 ? "[" + cfg_.Host + "]" : cfg_.Host) + ":" + cfg_.Port;
  // curl copies string options but not lists, so this one must live until the transfer ends.
  std::unique_ptr<curl_slist, ListDeleter> rcpt(curl_slist_append(nullptr, to.c_str()));
  std::unique_ptr<curl_slist, ListDeleter> connectTo;
  if (!transport_.connect_to.empty()) connectTo.reset(curl_slist_append(nullptr, transport_.connect_to.c_str()));
  const std::string ca = transport_.ca_file.empty() ? defaultTrustFile() : transport_.ca_file;

  Upload up{&ctx, message};
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // Only this machine may be spoken to in clear.
  curl_easy_setopt(c, CURLOPT_USE_SSL,
                   localHost(cfg_.Host) ? static_cast<long>(CURLUSESSL_TRY) : static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_USERNAME, cfg_.User.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, cfg_.Password.c_str());
  curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, cfg_.From.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
  if (connectTo) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connectTo.get());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  curl_easy_setopt(c, CURLOPT_READFUNCTION, &onRead);
  curl_easy_setopt(c, CURLOPT_READDATA, &up);
  // The debug callback runs only in verbose mode. Without this line the login would go unnoticed
  // and onRead would refuse every message.
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, &onDebug);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &up);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // curl calls the progress callback only when this is 0; otherwise a cancelled context would not
  // stop a running transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &up);

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) return {};
  // The order matters: a cancelled context and a refused upload both reach curl as aborts by a
  // callback, so the more telling causes are tested before curl's own code and text.
  if (auto err = ctx.Err()) return Fail(*err);
  if (up.aborted) return Fail(Error("the server offers no authentication", ErrorKind::kUnavailable));
  if (rc == CURLE_OPERATION_TIMEDOUT) return Fail(DeadlineExceededError());
  return Fail(Error(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc), ErrorKind::kUnavailable));
}

}  // namespace pellomar::mail
