/*
 * Gives the PDF tests two kinds of evidence. A recording device turns drawing calls into a list of
 * Op values, stamped with the page and drawing state of that moment, which tests query by kind,
 * page or text. The other half writes PDF bytes to disk and runs qpdf, pdfinfo and pdftotext on
 * them through runTool, whose callers parse the captured standard output.
 */
#include "report/testutil.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "common/strings.h"

extern char** environ;

namespace pellomar::report::testing {

RecordingWriter::RecordingWriter(bool failAtOutput) : failAtOutput_(failAtOutput), metrics_(NewHaruWriter()) {}

// Copies the state by value, so a later change of font or line width leaves recorded calls as they
// were. Callers add the colours, whose source depends on the kind.
Op RecordingWriter::base(OpKind k) const {
  Op op;
  op.kind = k;
  op.page = current_;
  op.lineWidth = State().lineWidth;
  op.style = State().style;
  op.size = State().fontSize;
  return op;
}

void RecordingWriter::DevAddPage() {
  current_ = ++pages;
  lineWidthOnEntry.push_back(State().lineWidth);
}

// The index counts from 0 and Op::page from 1, so index 0 records page 1.
void RecordingWriter::DevSelectPage(int index) {
  current_ = index + 1;
  lineWidthOnEntry.push_back(State().lineWidth);
}

void RecordingWriter::DevRect(double x, double y, double w, double h) {
  Op op = base(OpKind::kRect);
  op.x = x, op.y = y, op.w = w, op.h = h, op.color = State().fill;
  ops.push_back(op);
}

void RecordingWriter::DevRoundedRect(double x, double y, double w, double h, double r) {
  Op op = base(OpKind::kRounded);
  op.x = x, op.y = y, op.w = w, op.h = h, op.r = r, op.color = State().fill;
  ops.push_back(op);
}

void RecordingWriter::DevLine(double x1, double y1, double x2, double y2) {
  Op op = base(OpKind::kLine);
  op.x = x1, op.y = y1, op.x2 = x2, op.y2 = y2, op.color = State().draw;
  ops.push_back(op);
}

void RecordingWriter::DevCell(const CellBox& c) {
  Op op = base(OpKind::kCell);
  op.x = c.x, op.y = c.y, op.w = c.w, op.h = c.h;
  op.text = c.text, op.align = c.align, op.filled = c.fill;
  op.color = State().text, op.fill = State().fill;
  ops.push_back(op);
}

// The measuring writer keeps its own font state, so the font is set before each measurement.
double RecordingWriter::DevTextWidth(std::string_view cp1252, FontStyle style, double sizePt) {
  metrics_->SetFont(style, sizePt);
  // The metrics writer reads UTF-8; the tests' texts are ASCII.
  return metrics_->TextWidth(cp1252);
}

Result<std::string> RecordingWriter::DevOutput() {
  if (failAtOutput_) return pellomar::Fail("disk full");
  return std::string("%PDF-recorded");
}

std::vector<Op> RecordingWriter::cells() const {
  std::vector<Op> out;
  for (const auto& op : ops) {
    if (op.kind == OpKind::kCell) out.push_back(op);
  }
  return out;
}

std::vector<Op> RecordingWriter::onPage(int page) const {
  std::vector<Op> out;
  for (const auto& op : ops) {
    if (op.page == page) out.push_back(op);
  }
  return out;
}

// The pointer leads into ops and can dangle once another drawing call is recorded.
const Op* RecordingWriter::findCell(const std::string& t) const {
  for (const auto& op : ops) {
    if (op.kind == OpKind::kCell && op.text == t) return &op;
  }
  return nullptr;
}

// Reads the output to its end before waiting: a child that filled the pipe would otherwise block
// while this side waited for its exit. A tool ended by a signal keeps status -1.
ToolRun runTool(const std::vector<std::string>& argv) {
  ToolRun run;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end must be closed before the read loop, or read would never see the end of
  // the output.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return run;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    run.out.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

std::string writeTemp(const std::string& name, const std::string& bytes) {
  const std::string path = ::testing::TempDir() + "/" + name;
  // The stream is a temporary, destroyed with this statement, so the file is closed before a
  // reader opens the path.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return path;
}

// A tool that could not run gives status -1 and no output, which reads here as not clean, 0 pages
// and not A4.
PdfFacts inspect(const std::string& path) {
  PdfFacts f;
  const ToolRun q = runTool({"qpdf", "--check", path});
  f.qpdfClean = q.status == 0;
  f.qpdfOut = q.out;
  const ToolRun info = runTool({"pdfinfo", path});
  std::smatch m;
  if (std::regex_search(info.out, m, std::regex(R"(Pages:\s+(\d+))"))) f.pages = std::stoi(m[1]);
  f.a4 = Contains(info.out, "(A4)");
  return f;
}

std::string pageText(const std::string& path, int page) {
  const std::string n = std::to_string(page);
  return runTool({"pdftotext", "-q", "-enc", "UTF-8", "-f", n, "-l", n, path, "-"}).out;
}

namespace {

std::string unescapeHtml(std::string s) {
  s = ReplaceAll(s, "&lt;", "<");
  s = ReplaceAll(s, "&gt;", ">");
  s = ReplaceAll(s, "&quot;", "\"");
  s = ReplaceAll(s, "&apos;", "'");
  // The ampersand goes last: decoded first, "&amp;lt;" would end as "<" instead of "&lt;".
  return ReplaceAll(s, "&amp;", "&");
}

}  // namespace

std::vector<Word> words(const std::string& path) {
  const ToolRun run = runTool({"pdftotext", "-q", "-enc", "UTF-8", "-bbox", path, "-"});
  std::vector<Word> out;
  int page = 0;
  const std::regex re(
      R"RE(<page |<word xMin="([-\d.]+)" yMin="([-\d.]+)" xMax="([-\d.]+)" yMax="([-\d.]+)">([^<]*)</word>)RE");
  for (std::sregex_iterator it(run.out.begin(), run.out.end(), re), end; it != end; ++it) {
    const std::smatch& m = *it;
    // The page alternative has no groups, so an unmatched first group means a new page starts; the
    // words after it get the raised number.
    if (m[1].matched == false) {
      ++page;
      continue;
    }
    out.push_back(Word{page, std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4]), unescapeHtml(m[5])});
  }
  return out;
}

PdfFacts checkedPdf(const std::string& name, const std::string& bytes) {
  const std::string path = writeTemp(name, bytes);
  PdfFacts f = inspect(path);
  EXPECT_TRUE(f.qpdfClean) << name << ": " << f.qpdfOut;
  EXPECT_TRUE(f.a4) << name;
  return f;
}

}  // namespace pellomar::report::testing
