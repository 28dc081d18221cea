#pragma once
// Comment-based sample text: with `query-comment-pattern` set, a query
// sample carries only what the statement's block comments say (all of the
// collected comment text, or the part a regular expression matches).

#include <string>
#include <string_view>

#include "runtime/result.h"

namespace qb::queryagent {

// SetCommentPattern applies the option `query-comment-pattern` once at
// start-up: "" turns the restriction off, "*" keeps whole comment texts, any
// other text is compiled as an RE2 pattern. A pattern that does not compile
// fails with RE2's error text and leaves the settings unchanged.
runtime::Status SetCommentPattern(std::string_view option);

// ApplyCommentsToSample restricts `sampleText` to what `comments` (the
// comment text Digest returned for the same statement) says. Answers true
// when it decided the text (possibly making it empty) and false when it left
// the text unchanged (the restriction is off, or the text is empty).
bool ApplyCommentsToSample(std::string& sampleText, std::string_view comments);

}  // namespace qb::queryagent
