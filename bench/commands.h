// The bench commands; argv holds the command's own arguments.
#pragma once

#include <string>
#include <vector>

#include "common/json_writer.h"
#include "parser/session.h"

namespace pellomar::bench {

int Claude(int argc, char** argv);
int GenClaude(int argc, char** argv);
int Analyze(int argc, char** argv);
int Home(int argc, char** argv);
int Optimize(int argc, char** argv);
int Refresh(int argc, char** argv);
int Codex(int argc, char** argv);
int Store(int argc, char** argv);
int Spend(int argc, char** argv);
int Limits(int argc, char** argv);
int Roi(int argc, char** argv);
int Report(int argc, char** argv);
int Cloud(int argc, char** argv);
int Copies(int argc, char** argv);
int Team(int argc, char** argv);
int Burst(int argc, char** argv);
int Buckets(int argc, char** argv);
int Digest(int argc, char** argv);
int Webhooks(int argc, char** argv);
int Mail(int argc, char** argv);
int Dashboard(int argc, char** argv);
int API(int argc, char** argv);

// Peak resident set size of this process in MiB.
double PeakRssMB();

// What `claude DIR` measures; the analysis commands reuse the read.
struct ClaudeRead {
  std::vector<pellomar::parser::Session> sessions;
  std::size_t files = 0;  // logs found
  double seconds = 0;     // wall time of ParseAll
};
ClaudeRead ReadClaude(const std::string& dir);
// Writes the keys of `claude` into an open JSON object.
void WriteClaudeFigures(pellomar::JsonWriter& w, const ClaudeRead& r);
// Prints a finished JSON object as the last line.
int PrintLast(pellomar::JsonWriter& w);
// A snapshot document of the size a busy member pushes (about 4 KB).
std::string BigSnapshot();

}  // namespace pellomar::bench
