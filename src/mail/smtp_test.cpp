// The sender against a real SMTP server (aiosmtpd) on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): POSIX kill and signal sets
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <thread>

#include "common/file.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/testing/child.h"
#include "common/testing/log_capture.h"
#include "common/testing/status.h"
#include "common/testing/temp_dir.h"
#include "http/testing/test_server.h"
#include "mail/mail.h"
#include "platform/process.h"

namespace pellomar::mail {
namespace {

namespace fs = std::filesystem;

// Runs the Python mail server as a child process for the life of one object, with its files in a
// temporary directory of its own. A test reaches it by port and checks it through what it wrote
// there: numbered messages, their envelopes and a command log.
class Smtpd {
 public:
  // A constructor has no status to return, so a failed start shows as an empty port: no
  // certificate was written, or no port file could be read. The tests assert on the port before
  // they send anything.
  explicit Smtpd(const std::vector<std::string>& extra) {
    auto cert = http::testing::WriteTestCertificate(dir);
    if (!cert) return;
    ca = cert->cert;
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(PELLOMAR_SOURCE_DIR) + "/src/mail/testdata/smtpd.py",
                                     "--dir",
                                     dir,
                                     "--portfile",
                                     dir + "/port",
                                     "--user",
                                     "ann",
                                     "--password",
                                     "s3cret"};
    // --no-tls is handled here and not passed on: it drops the certificate and key arguments.
    // Other extras reach the script unchanged.
    bool tls = true;
    for (const auto& e : extra) tls = tls && e != "--no-tls";
    if (tls) argv.insert(argv.end(), {"--cert", cert->cert, "--key", cert->key});
    for (const auto& e : extra) {
      if (e != "--no-tls") argv.push_back(e);
    }
    // The wait below polls up to 2000 times at 5 ms, about ten seconds, and then goes on with the
    // port still empty.
    server.emplace(testing::Child::Exec(argv));
    // Explicit trigger: the server writes its port once it listens.
    for (int i = 0; i < 2000 && !fs::exists(dir + "/port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (auto p = file::ReadAll(dir + "/port")) port = *p;
  }
  // The child is stopped and waited for before the members are destroyed, so it is gone before its
  // temporary directory is. There is no child to stop when the certificate failed.
  ~Smtpd() {
    if (server) {
      server->Signal(SIGTERM);
      server->Wait();
    }
  }
  // Messages are numbered from 1, so without this file nothing has been stored since the server
  // started.
  bool Saved() const { return fs::exists(dir + "/1.eml"); }
  std::string Commands() const { return file::ReadAll(dir + "/commands.log").value_or(""); }

  // The order of these members matters: dir is initialised from tmp, so tmp has to come first.
  testing::TempDir tmp{"pellomar-smtp"};
  std::string dir = tmp.Path(), ca, port;
  std::optional<testing::Child> server;
};

EmailSender sender(const Smtpd& s, const std::string& host = "localhost", std::string password = "s3cret",
                   const std::string& ca = "") {
  EmailConfig cfg{host, s.port, "ann", std::move(password), "bot@example.com"};
  TransportOptions t;
  t.ca_file = ca.empty() ? s.ca : ca;
  t.connect_to = host + ":" + s.port + ":127.0.0.1:" + s.port;
  return EmailSender(cfg, t);
}

// Python's own parser reads what the server stored.
std::string pythonReads(const std::string& eml, const std::string& out) {
  // The script writes the first attachment, decoded, to the second path and prints three lines:
  // its file name, the body with line ends shown as "|", and whether a CR or LF stands outside a
  // CRLF pair.
  platform::ProcessSpec job;
  job.Program = "/usr/bin/python3";
  job.Args = {
      "-c",
      "import email, email.policy, sys\n"
      "raw = open(sys.argv[1], 'rb').read()\n"
      "m = email.message_from_bytes(raw, policy=email.policy.default)\n"
      "parts = list(m.iter_attachments())\n"
      "open(sys.argv[2], 'wb').write(parts[0].get_content())\n"
      "body = next(m.iter_parts()).get_content()\n"
      "bare = b'\\n' in raw.replace(b'\\r\\n', b'') or b'\\r' in raw.replace(b'\\r\\n', b'')\n"
      "print(parts[0].get_filename(), body.replace('\\r\\n', '|').replace('\\n', '|'), bare, sep='\\n', end='')\n",
      eml, out};
  std::string text;
  job.OnStdout = [&](std::string_view s) { text += s; };
  auto r = platform::RunProcess(Context::Background(), job);
  // A failure comes back as text too, so the caller's comparison fails and shows the reason.
  if (!r || !r->Success()) return "python failed: " + (r ? r->Stderr : r.error().Message());
  return text;
}

TEST(SmtpTest, DeliversTheAttachmentByteForByteOverTlsWithAuth) {
  Smtpd server({});
  ASSERT_FALSE(server.port.empty());
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string pdf(std::size_t{10} * 1024 * 1024, '\0');
  for (char& c : pdf) c = static_cast<char>(rng());
  // Non-ASCII letters, quotes, a backslash and great length each put a different strain on how the
  // name is written in a header.
  const std::string name = "r\u00e9sum\u00e9 \"Q1\" back\\slash " + std::string(170, 'x') + ".pdf";
  // The capture has to be in place before the send, or the log entry checked below would be lost.
  log::ScopedCapture capture;
  // In SMTP a line holding a single dot ends the message, so the body has one, and a line starting
  // with two, to show that dots survive the transfer.
  Status st = sender(server).SendAlertWithAttachment(Context::Background(), "carl@example.com", "Pellomar report",
                                                     "Line one\n.\n..two dots\n", name, pdf);
  ASSERT_OK(st);
  auto env = file::ReadAll(server.dir + "/1.json");
  ASSERT_TRUE(env);
  EXPECT_EQ(*env, R"({"recipients": ["carl@example.com"], "tls": true, "authenticated": true})");
  const std::string got = server.dir + "/got.pdf";
  EXPECT_EQ(pythonReads(server.dir + "/1.eml", got), name + "\nLine one|.|..two dots|\nFalse");
  EXPECT_EQ(file::ReadAll(got, 64 << 20).value_or(""), pdf);
  auto sent = capture.Handler().Find("email with attachment sent");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Get("filename"), name);
  EXPECT_EQ(server.Commands().find("s3cret"), std::string::npos);

  // An empty document, and a plain alert.
  ASSERT_TRUE(sender(server).SendAlertWithAttachment(Context::Background(), "carl@example.com", "s", "b", "e.pdf", ""));
  // This is the third send to the same server, so the file numbered 3 shows that the two before it
  // were stored as well.
  ASSERT_TRUE(sender(server).SendAlert(Context::Background(), "carl@example.com", "Alert", "Over budget"));
  EXPECT_TRUE(fs::exists(server.dir + "/3.eml"));
}

TEST(SmtpTest, RefusedDeliveriesLeaveNoMessage) {
  struct Case {
    const char* name;
    std::vector<std::string> server;
    std::string host, password, to;
    // True makes the sender trust a certificate other than the one the server presents.
    bool foreignCa;
    std::string want;  // part of the error
    // Whether the server's log shows an AUTH command. It is false where the session must stop
    // before login, for want of STARTTLS or of a trusted certificate, so the password is not sent.
    bool authSeen;
  };
  const Case cases[] = {
      {"wrong password", {}, "localhost", "wrong", "carl@example.com", false, "Login denied", true},
      {"no STARTTLS for a name not ours",
       {"--no-tls"},
       "mail.test",
       "s3cret",
       "carl@example.com",
       false,
       "STARTTLS",
       false},
      {"no AUTH offered",
       {"--no-auth"},
       "localhost",
       "s3cret",
       "carl@example.com",
       false,
       "Login denied",
       true},  // tried over TLS, refused
      {"refused recipient",
       {"--refuse", "nobody@example.com"},
       "localhost",
       "s3cret",
       "nobody@example.com",
       false,
       "RCPT",
       true},
      {"foreign certificate", {}, "localhost", "s3cret", "carl@example.com", true, "certificate", false},
  };
  for (const Case& c : cases) {
    // A fresh server for each case keeps an earlier case's log or message from deciding this one.
    Smtpd server(c.server);
    ASSERT_FALSE(server.port.empty()) << c.name;
    std::string foreign;
    // Kept out of the server's own directory so that the two certificates stay apart. In the other
    // cases the path stays empty and sender() falls back on the server's.
    if (c.foreignCa) foreign = http::testing::WriteTestCertificate(server.dir + "/..").value().cert;
    Status st = sender(server, c.host, c.password, foreign)
                    .SendAlertWithAttachment(Context::Background(), c.to, "s", "b", "a.pdf", "%PDF");
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().Message().starts_with("sending email with attachment: ")) << st.error().Message();
    EXPECT_NE(st.error().Message().find(c.want), std::string::npos) << c.name << ": " << st.error().Message();
    EXPECT_FALSE(server.Saved()) << c.name;
    EXPECT_EQ(server.Commands().find("readline: b'AUTH") != std::string::npos, c.authSeen) << c.name;
    if (c.foreignCa) fs::remove(foreign);
  }
}

TEST(SmtpTest, EnvelopeAddressesWithControlCharactersAreRefused) {
  Smtpd server({});
  ASSERT_FALSE(server.port.empty());
  // The strings with a NUL are built with an explicit length, since a plain literal would end at
  // the NUL: 15 characters, the NUL and 4 more make 20.
  const struct {
    const char* name;
    std::string from, to;
  } cases[] = {
      {"CR LF in the sender", "bot@example.com\r\nRCPT TO:<evil@example.com>", "carl@example.com"},
      {"LF in the sender", "bot@example.com\nRCPT TO:<evil@example.com>", "carl@example.com"},
      {"NUL in the sender", std::string("bot@example.com\0evil", 20), "carl@example.com"},
      {"DEL in the sender", "bot@example.com\x7f", "carl@example.com"},
      {"NUL in the recipient", "bot@example.com", std::string("carl@example.com\0x", 18)},
  };
  for (const auto& c : cases) {
    // The configuration is built by hand because sender() has a fixed sender address, and that
    // address is what varies here.
    EmailConfig cfg{"localhost", server.port, "ann", "s3cret", c.from};
    TransportOptions t;
    t.ca_file = server.ca;
    t.connect_to = "localhost:" + server.port + ":127.0.0.1:" + server.port;
    Status st = EmailSender(cfg, t).SendAlert(Context::Background(), c.to, "s", "b");
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), "sending alert email: invalid envelope address") << c.name;
    EXPECT_TRUE(Is(st.error(), ErrorKind::kInvalidInput)) << c.name;
  }
  // Nothing reached the server, let alone a second recipient.
  EXPECT_EQ(server.Commands().find("RCPT"), std::string::npos) << server.Commands();
  EXPECT_FALSE(server.Saved());
  // A clean sender still goes through.
  ASSERT_TRUE(sender(server).SendAlert(Context::Background(), "carl@example.com", "s", "b"));
  // The refused sends stored nothing, so this one becomes message 1, the file Saved() looks for.
  EXPECT_TRUE(server.Saved());
}

// In SMTP the server speaks first, so a client of a silent one would wait without end. The 300 ms
// in the transport options is what stops it here, as the caller's context sets no limit.
TEST(SmtpTest, StalledServerEndsWithTheDeadline) {
  // A listener that never greets.
  auto silent = http::testing::TlsServer::Start({.tls = false});
  ASSERT_TRUE(silent);
  const std::string port = std::to_string((*silent)->Port());
  EmailSender s({"localhost", port, "ann", "s3cret", "bot@example.com"},
                {"", "localhost:" + port + ":127.0.0.1:" + port, std::chrono::milliseconds(300)});
  Status st = s.SendAlertWithAttachment(Context::Background(), "carl@example.com", "s", "b", "a.pdf", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "sending email with attachment: context deadline exceeded");
}

}  // namespace
}  // namespace pellomar::mail
