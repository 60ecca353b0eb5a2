// What the compiled form of a Pattern holds, for the two files that make
// and search it (pattern.cc, PCRE2; pattern_set.cc, the many-pattern scan).
#ifndef CHAFFER_MATCH_PATTERN_CODE_H
#define CHAFFER_MATCH_PATTERN_CODE_H

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstddef>
#include <mutex>
#include <string>

struct PatternCode {
  pcre2_code* code = nullptr;
  std::size_t lookbehind = 1;
  std::string source;  ///< as PCRE2 took it
  bool caseless = false;
  std::once_flag jit;  ///< compiled for the JIT at its first search
  ~PatternCode() { pcre2_code_free(code); }
};

#endif
