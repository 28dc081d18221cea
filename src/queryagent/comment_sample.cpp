// Comment-based sample text.

#include "queryagent/comment_sample.h"

#include <re2/re2.h>

#include <memory>

namespace qb::queryagent {
namespace {

// Written once at start-up before any capture task starts; read without a lock.
bool useCommentPattern = false;
std::unique_ptr<RE2> commentPattern;  // absent for "*"

}  // namespace

runtime::Status SetCommentPattern(std::string_view option) {
  if (option.empty()) {
    useCommentPattern = false;
    commentPattern.reset();
    return {};
  }
  if (option == "*") {
    useCommentPattern = true;
    commentPattern.reset();
    return {};
  }
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(re2::StringPiece(option.data(), option.size()), opts);
  if (!re->ok()) return runtime::Error(re->error());
  useCommentPattern = true;
  commentPattern = std::move(re);
  return {};
}

bool ApplyCommentsToSample(std::string& sampleText, std::string_view comments) {
  if (!useCommentPattern || sampleText.empty()) return false;
  if (comments.empty()) {
    sampleText.clear();
    return true;
  }
  if (!commentPattern) {
    sampleText.assign(comments);
    return true;
  }
  re2::StringPiece input(comments.data(), comments.size());
  re2::StringPiece match;
  if (!commentPattern->Match(input, 0, input.size(), RE2::UNANCHORED, &match, 1) || match.empty()) {
    sampleText.clear();
    return true;
  }
  std::string_view m(match.data(), match.size());
  std::string out;
  out.reserve(m.size() + 6);
  if (m.substr(0, 2) != "/*") out += "/* ";
  out += m;
  if (m.size() < 2 || m.substr(m.size() - 2) != "*/") out += " */";
  sampleText = std::move(out);
  return true;
}

}  // namespace qb::queryagent
