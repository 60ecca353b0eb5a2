// PCRE2 behind the Pattern seam: 8-bit code units, no UTF, the default
// character tables (so that caseless folds a-z alone, as every comparison in
// chaffer does), and the JIT where the machine has one.
#include "match/pattern.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "match/pattern_code.h"

namespace {

// One match data and one JIT stack serve every pattern of a thread (chaffer
// judges in a thread of its own, ahead of the run), made at its first match.
// The stack is large enough for patterns that recurse over long lines; a
// pattern that outgrows it fails the run rather than pass a message unjudged.
struct Matcher {
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  pcre2_jit_stack* stack = pcre2_jit_stack_create(64 * 1024, 8 * 1024 * 1024, nullptr);
  Matcher() {
    if (stack) pcre2_jit_stack_assign(context, nullptr, stack);
  }
  ~Matcher() {
    pcre2_jit_stack_free(stack);
    pcre2_match_context_free(context);
    pcre2_match_data_free(data);
  }
};

// A pointer, not a thread-local Matcher: MinGW's 32-bit build calls the
// destructors of thread-local objects the wrong way and crashes. A thread
// that ends frees its own (release_thread_patterns); the run's lasts.
thread_local Matcher* t_matcher = nullptr;

Matcher& matcher() {
  if (!t_matcher) t_matcher = new Matcher;
  return *t_matcher;
}

pcre2_compile_context* compile_context() {
  static pcre2_compile_context* context = [] {
    pcre2_compile_context* c = pcre2_compile_context_create(nullptr);
    // Body lines end with CR; a packet written on another system may carry
    // LF or CR LF, and "$" should hold there as well.
    pcre2_set_newline(c, PCRE2_NEWLINE_ANYCRLF);
    return c;
  }();
  return context;
}

std::string error_message(int code) {
  PCRE2_UCHAR buffer[256];
  if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0)
    return "error " + std::to_string(code);
  return reinterpret_cast<const char*>(buffer);
}

bool compile(std::string_view source, uint32_t options, Pattern& pattern, PatternError& error) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* compiled =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                    options | PCRE2_MULTILINE, &code, &offset, compile_context());
  if (!compiled) {
    error.message = error_message(code);
    error.column = offset + 1;
    return false;
  }
  // Without a JIT (a machine it does not know) the interpreter does the
  // same matching, slower.
  pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);
  auto made = std::make_shared<PatternCode>();
  made->code = compiled;
  made->source = std::string(source);
  made->caseless = (options & PCRE2_CASELESS) != 0;
  uint32_t behind = 0;
  pcre2_pattern_info(compiled, PCRE2_INFO_MAXLOOKBEHIND, &behind);
  // One byte at least: "^" and \b look at the byte before.
  made->lookbehind = behind > 0 ? behind : 1;
  pattern.code = std::move(made);
  return true;
}

[[noreturn]] void engine_failed(int code) {
  // A pattern that the engine gives up on (too much backtracking for its
  // limits) leaves a message neither matched nor unmatched: the run must
  // stop, not pass the message as if no rule had held.
  throw PatternFailure{error_message(code)};
}

}  // namespace

bool compile_regex(std::string_view source, bool caseless, Pattern& pattern, PatternError& error) {
  return compile(source, caseless ? PCRE2_CASELESS : 0, pattern, error);
}

Pattern compile_wildcard(std::string_view wildcard) {
  // A leading or trailing "*" becomes an open end rather than ".*", so that
  // a long body is searched, not held from its first byte on.
  std::size_t first = 0;
  std::size_t last = wildcard.size();
  bool open_start = false;
  bool open_end = false;
  while (first < last && wildcard[first] == '*') {
    ++first;
    open_start = true;
  }
  while (last > first && wildcard[last - 1] == '*') {
    --last;
    open_end = true;
  }
  std::string regex = open_start ? "" : "\\A";
  for (std::size_t i = first; i < last; ++i) {
    char c = wildcard[i];
    if (c == '*') {
      regex += "(?s:.*?)";
    } else if (c == '?') {
      regex += "(?s:.)";
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x{%02x}", static_cast<unsigned char>(c));
      regex += hex;
    }
  }
  if (!open_end) regex += "\\z";
  Pattern pattern;
  PatternError error;
  // Made of escapes and groups only, it always compiles.
  compile(regex, PCRE2_CASELESS, pattern, error);
  return pattern;
}

bool pattern_matches(const Pattern& pattern, const char* text, std::size_t size) {
  std::size_t from = 0;
  std::size_t to = 0;
  return pattern_search(pattern, text, size, 0, from, to);
}

bool pattern_search(const Pattern& pattern, const char* text, std::size_t size, std::size_t start,
                    std::size_t& from, std::size_t& to) {
  Matcher& m = matcher();
  // An empty text at a null pointer is still a text.
  static const char empty = 0;
  if (!text) text = &empty;
  int rc = pcre2_match(pattern.code->code, reinterpret_cast<PCRE2_SPTR>(text), size, start, 0,
                       m.data, m.context);
  if (rc >= 0) {
    PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(m.data);
    from = ovector[0];
    to = ovector[1];
    return true;
  }
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  engine_failed(rc);
}

std::size_t pattern_lookbehind(const Pattern& pattern) { return pattern.code->lookbehind; }

void release_thread_patterns() {
  delete t_matcher;
  t_matcher = nullptr;
}
