// The text of a regular expression as the many-pattern scan gets it, where
// that scan only names the patterns that may match (pattern_set.cc).
#ifndef CHAFFER_MATCH_PREFILTER_H
#define CHAFFER_MATCH_PREFILTER_H

#include <optional>
#include <string>
#include <string_view>

/// What the scan looks for in place of source (a regular expression as
/// compile_regex takes it), to be compiled with the scan's dot-all flag and
/// the pattern's caseless one: an expression that matches in every text
/// where source does, and perhaps in others. Nothing where the pattern is to
/// be asked of PCRE2 every time: it holds something whose meaning the
/// rewriting does not keep, or it may match an empty text, and so every text.
std::optional<std::string> prefilter_source(std::string_view source);

#endif
