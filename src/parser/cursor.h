// The Cursor reader ("cursor"): Cursor's AI code-tracking database
// <data>/ai-tracking/ai-code-tracking.db, where each row of ai_code_hashes is
// one hash of code the AI wrote. Sessions carry no messages and no tokens;
// their measure is the number of tracked hashes. Older tables lack columns
// ("model" at first): those read as NULL.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "parser/provider.h"

namespace pellomar::parser {

class CursorParser final : public Provider {
 public:
  // `data_dir` is the Cursor data folder (".cursor" in the home folder);
  // not examined here.
  explicit CursorParser(std::string data_dir) : data_dir_(std::move(data_dir)) {}

  std::string Name() const override { return "cursor"; }
  // One session per conversation. A missing database is no sessions and no
  // error; a database that cannot be opened or queried fails, with an error
  // that names the file.
  Result<std::vector<Session>> ParseAll(const Context& ctx) const override;

 private:
  std::string data_dir_;
};

std::shared_ptr<CursorParser> NewCursorParser(std::string data_dir);

// Cursor's own model names mapped to the ids the price table knows.
std::string normalizeCursorModel(std::string_view model);

}  // namespace pellomar::parser
