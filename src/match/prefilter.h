// The text of a regular expression as the many-pattern scan gets it, where
// that scan only names the patterns that may match (pattern_set.cc).
#ifndef CHAFFER_MATCH_PREFILTER_H
#define CHAFFER_MATCH_PREFILTER_H

#include <string>
#include <string_view>

std::string prefilter_source(std::string_view source);

#endif
