// `claude DIR`: the Claude Code reader over a data folder.
// `gen-claude SRC DST MB`: a large data folder made from real logs, copied
// again and again with fresh session, message, request and tool ids.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/commands.h"
#include "common/path.h"
#include "common/sha256.h"

namespace pellomar::bench {

namespace {

// Lower case only, so an id in upper-case hex is left as it is.
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The length is checked first, so the loop never reads past the end.
bool uuidAt(const std::string& s, std::size_t i) {
  static constexpr int kDash[] = {8, 13, 18, 23};
  if (i + 36 > s.size()) return false;
  for (int k = 0; k < 36; ++k) {
    char c = s[i + k];
    bool dash = k == kDash[0] || k == kDash[1] || k == kDash[2] || k == kDash[3];
    if (dash ? c != '-' : !isHex(c)) return false;
  }
  return true;
}

// The same original id and copy number always give the same fresh id, so
// references between files (a sub-agent's parent session) stay intact.
std::string fresh(std::string_view orig, int copy) {
  // The copy number is part of the hashed text, so each copy gets other ids. One hash gives 64 hex
  // digits; longer ids are extended below, so callers can cut the result to the original's length.
  std::string h = Sha256Hex(std::string(orig) + "#" + std::to_string(copy));
  while (h.size() < orig.size()) h += Sha256Hex(h);
  return h;
}

// Replaces ids in one pass, each by one of equal length, so the result is as long as the input. An
// id counts only where no letter or digit precedes it: \"xmsg_1\" stays unchanged.
std::string freshIds(const std::string& s, int copy) {
  static constexpr std::string_view kPrefixes[] = {"msg_", "req_", "toolu_"};
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (isHex(s[i]) && (i == 0 || !isAlnum(s[i - 1])) && uuidAt(s, i)) {
      std::string h = fresh(std::string_view(s).substr(i, 36), copy);
      out += h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
             h.substr(20, 12);
      i += 36;
      continue;
    }
    bool replaced = false;
    for (auto p : kPrefixes) {
      if (s.compare(i, p.size(), p) == 0 && (i == 0 || !isAlnum(s[i - 1]))) {
        std::size_t j = i + p.size();
        while (j < s.size() && isAlnum(s[j])) ++j;
        // A prefix with nothing after it is no id and is copied as plain text. \"msg_01AB\"
        // becomes \"msg_\" and four hex digits of the hash.
        if (j > i + p.size()) {
          std::string h = fresh(std::string_view(s).substr(i, j - i), copy);
          out += p;
          out += h.substr(0, j - i - p.size());
          i = j;
          replaced = true;
        }
        // No two prefixes can match at the same place, so the others needn't be tried.
        break;
      }
    }
    if (!replaced) out += s[i++];
  }
  return out;
}

}  // namespace

int Claude(int argc, char** argv) {
  if (argc != 1) {
    std::fprintf(stderr, "usage: pellomar-bench claude DIR\n");
    return 2;
  }
  ClaudeRead r = ReadClaude(argv[0]);
  JsonWriter w;
  w.BeginObject();
  WriteClaudeFigures(w, r);
  w.Field("peakRssMB", PeakRssMB());
  w.EndObject();
  return PrintLast(w);
}

int GenClaude(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc != 3) {
    std::fprintf(stderr, "usage: pellomar-bench gen-claude SRC DST MB\n");
    return 2;
  }
  const fs::path src = fs::path(argv[0]) / "projects";
  const fs::path dst = fs::path(argv[1]) / "projects";
  // Megabytes are decimal: 5 gives 5000000 bytes. Text that isn't a number gives 0, and nothing is
  // written.
  const std::uintmax_t limit = std::strtoull(argv[2], nullptr, 10) * 1000000ULL;
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    if (e.is_regular_file() && e.path().extension() == ".jsonl") files.push_back(e.path());
  }
  // Directory order is unspecified; sorting makes the same source and size give the same output.
  std::sort(files.begin(), files.end());
  // Without any file the copy loop below would never reach its limit.
  if (files.empty()) {
    std::fprintf(stderr, "no logs below %s\n", src.c_str());
    return 1;
  }
  std::uintmax_t written = 0;
  std::size_t count = 0;
  for (int copy = 0; written < limit; ++copy) {
    for (const auto& f : files) {
      // Names go through the same replacement and copy number as the lines, so a file named after
      // a session id still matches its contents.
      std::string rel = freshIds(fs::relative(f, src).string(), copy);
      fs::path out = dst / rel;
      fs::create_directories(out.parent_path());
      std::ifstream in(f, std::ios::binary);
      std::ofstream o(out, std::ios::binary | std::ios::trunc);
      std::string line;
      while (std::getline(in, line)) {
        std::string l = freshIds(line, copy);
        o << l << '\n';
        written += l.size() + 1;
      }
      ++count;
      // Tested only after a whole file, so no log is cut short and the total may pass the limit.
      // The outer loop's condition then ends the copying.
      if (written >= limit) break;
    }
  }
  JsonWriter w;
  w.BeginObject();
  w.Field("files", count);
  w.Field("bytes", written);
  w.EndObject();
  return PrintLast(w);
}

}  // namespace pellomar::bench
