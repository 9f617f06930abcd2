// The digest command: reads and analyses the tools' data afresh and prints
// the weekly digest, or posts it to a Slack webhook with --send or -s.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "analyzer/analyzer.h"
#include "commands/commands.h"
#include "common/context.h"
#include "common/error.h"
#include "http/client.h"

namespace pellomar::commands {

// What the command needs of the digest builder and its formats.
class DigestMaker {
 public:
  virtual ~DigestMaker() = default;
  // The terminal form of the local digest of this analysis, in colour or not.
  virtual std::string Terminal(const analyzer::SessionAnalyzer& analyzer, const analyzer::Analytics& a,
                               bool colour) = 0;
  // Posts the Slack form to the webhook under ctx.
  [[nodiscard]] virtual Status SendSlack(const Context& ctx, const std::string& webhook,
                                         const analyzer::SessionAnalyzer& analyzer, const analyzer::Analytics& a) = 0;
};

// The digest builder of src/notify and its Slack delivery over `client`.
std::unique_ptr<DigestMaker> NewNotifyDigestMaker(std::shared_ptr<http::Client> client);

// args: the arguments after the program name ("digest", ...). `maker` may be
// null while no digest builder is linked in: the command then reports it.
int RunDigest(const std::vector<std::string>& args, const Environment& env, Streams io, const std::string& settings_dir,
              DigestMaker* maker);

// The failure's text with the webhook URL (a secret) and its path taken out.
std::string WithoutWebhook(std::string text, const std::string& webhook);

}  // namespace pellomar::commands
