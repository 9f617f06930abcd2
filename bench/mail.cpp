// mail TO PDF [NAME]: one message with the PDF attached, settings from the
// SMTP_* environment; a probe of a real server, by hand.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bench/commands.h"
#include "common/file.h"
#include "common/path.h"
#include "mail/mail.h"

namespace pellomar::bench {

int Mail(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pellomar-bench mail TO PDF [NAME]\n");
    return 2;
  }
  auto pdf = file::ReadAll(argv[1], 64 << 20);
  if (!pdf) {
    std::fprintf(stderr, "%s\n", pdf.error().Message().c_str());
    return 1;
  }
  // Without NAME the attachment is called after the file: out/report.pdf gives report.pdf.
  const std::string name = argc >= 3 ? argv[2] : path::Base(argv[1]);
  // getenv needs a terminated string, which a string_view need not be, hence the copy. An unset
  // variable becomes an empty string, since a std::string must not be built from null.
  mail::EmailConfig cfg = mail::EmailConfigFromEnv([](std::string_view k) {
    const char* v = std::getenv(std::string(k).c_str());
    return std::string(v != nullptr ? v : "");
  });
  mail::EmailSender sender(cfg);
  auto t0 = std::chrono::steady_clock::now();
  // The body has a line of one dot, which in SMTP ends the message, and one that starts with two.
  // Both reach the reader unchanged only if the dots are escaped on the way.
  Status st = sender.SendAlertWithAttachment(Context::Background(), argv[0], "Pellomar report",
                                             "Pellomar report attached.\n.\n..two dots\n", name, *pdf);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  JsonWriter w;
  w.BeginObject().Field("bytes", static_cast<std::int64_t>(pdf->size())).Field("seconds", seconds).EndObject();
  return PrintLast(w);
}

}  // namespace pellomar::bench
