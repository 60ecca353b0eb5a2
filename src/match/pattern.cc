// PCRE2 behind the Pattern seam: 8-bit code units, no UTF, the default
// character tables (so that caseless folds a-z alone, as every comparison in
// chaffer does), and the JIT where the machine has one.
#include "match/pattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#if defined(CHAFFER_HAVE_VECTORSCAN)
#include <hs/hs.h>

#include "os/os.h"
#endif

#include <cstdint>
#include <cstdio>
#include <cstring>

struct PatternCode {
  pcre2_code* code = nullptr;
  std::size_t lookbehind = 1;
  std::string source;  ///< as PCRE2 took it
  bool caseless = false;
  ~PatternCode() { pcre2_code_free(code); }
};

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

#if defined(CHAFFER_HAVE_VECTORSCAN)
namespace {

// The pattern as Vectorscan's prefilter gets it: without its "^", "$" and
// \A, \Z, \z, \G outside classes. Those hold at other places there (its
// line end is LF alone, ours CR too), and without them a pattern matches
// wherever it did and more, which is all a prefilter may do.
std::string prefilter_source(std::string_view source) {
  std::string out;
  bool in_class = false;
  for (std::size_t i = 0; i < source.size(); ++i) {
    char c = source[i];
    if (c == '\\' && i + 1 < source.size()) {
      if (!in_class && std::string_view("AZzG").find(source[i + 1]) != std::string_view::npos) {
        ++i;
        continue;
      }
      out += c;
      out += source[++i];
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      out += c;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      // A "]" first in a class, after a "^" or not, is one of its bytes.
      if (i + 1 < source.size() && source[i + 1] == '^') out += source[++i];
      if (i + 1 < source.size() && source[i + 1] == ']') out += source[++i];
      continue;
    }
    if (c == '^' || c == '$') continue;
    out += c;
  }
  return out;
}

}  // namespace
#endif

#if defined(CHAFFER_HAVE_VECTORSCAN)
namespace {

// Vectorscan is loaded the first time a match file has body patterns:
// linked in, its compiler's static constructors cost the start of every
// run, most of which never look at a body. Where it is not installed,
// PCRE2 asks every pattern, as in a build without it.
struct Vectorscan {
  decltype(&hs_compile_multi) compile_multi = nullptr;
  decltype(&hs_free_compile_error) free_compile_error = nullptr;
  decltype(&hs_alloc_scratch) alloc_scratch = nullptr;
  decltype(&hs_free_scratch) free_scratch = nullptr;
  decltype(&hs_free_database) free_database = nullptr;
  decltype(&hs_scan) scan = nullptr;
  bool loaded = false;
};

template <typename F>
bool load(F& f, const char* name) {
  f = reinterpret_cast<F>(os::library_function("libhs.so.5", name));
  return f != nullptr;
}

constexpr unsigned kPrefilterFlags =
    HS_FLAG_PREFILTER | HS_FLAG_SINGLEMATCH | HS_FLAG_ALLOWEMPTY | HS_FLAG_DOTALL;

int on_probe(unsigned, unsigned long long, unsigned long long, unsigned, void* context) {
  *static_cast<bool*>(context) = true;
  return 0;
}

// Whether this Vectorscan finds what it must where it has been seen not
// to: Debian's 5.4.9 on a processor with AVX-512 misses every match of a
// pattern that it looks for by one byte (a "$" or a "Y.*Z") past a scan's
// first 64 bytes. A prefilter that misses makes a kill rule fail to hold,
// so such a library is not used at all.
bool finds_past_a_vector(const Vectorscan& v) {
  const char* expression = "Y.*Z";
  const unsigned flags = kPrefilterFlags;
  const unsigned id = 0;
  hs_database_t* database = nullptr;
  hs_compile_error_t* error = nullptr;
  if (v.compile_multi(&expression, &flags, &id, 1, HS_MODE_BLOCK, nullptr, &database, &error) !=
      HS_SUCCESS) {
    v.free_compile_error(error);
    return false;
  }
  hs_scratch_t* scratch = nullptr;
  bool found_all = v.alloc_scratch(database, &scratch) == HS_SUCCESS;
  // At every place in and around the first vectors of each width.
  char text[300];
  for (std::size_t at = 0; found_all && at + 2 < sizeof text; ++at) {
    std::memset(text, '.', sizeof text);
    text[at] = 'Y';
    text[at + 2] = 'Z';
    bool found = false;
    found_all =
        v.scan(database, text, sizeof text, 0, scratch, on_probe, &found) == HS_SUCCESS && found;
  }
  if (scratch) v.free_scratch(scratch);
  v.free_database(database);
  return found_all;
}

const Vectorscan& vectorscan() {
  static const Vectorscan vs = [] {
    Vectorscan v;
    v.loaded = load(v.compile_multi, "hs_compile_multi") &&
               load(v.free_compile_error, "hs_free_compile_error") &&
               load(v.alloc_scratch, "hs_alloc_scratch") &&
               load(v.free_scratch, "hs_free_scratch") &&
               load(v.free_database, "hs_free_database") && load(v.scan, "hs_scan");
    v.loaded = v.loaded && finds_past_a_vector(v);
    return v;
  }();
  return vs;
}

}  // namespace
#endif

struct PatternSetCode {
  std::vector<uint32_t> unfiltered;  ///< asked every time
#if defined(CHAFFER_HAVE_VECTORSCAN)
  hs_database_t* database = nullptr;
  hs_scratch_t* scratch = nullptr;
  std::vector<uint32_t> ids;  ///< the set's number of each expression in the database
  ~PatternSetCode() {
    if (scratch) vectorscan().free_scratch(scratch);
    if (database) vectorscan().free_database(database);
  }
#endif
};

PatternSet make_pattern_set(const std::vector<Pattern>& patterns) {
  auto set = std::make_shared<PatternSetCode>();
#if defined(CHAFFER_HAVE_VECTORSCAN)
  // Without a body pattern Vectorscan is not loaded at all: the loader's
  // work for it (and the C++ library it brings) is most of a small
  // packet's run.
  if (patterns.empty()) return PatternSet{std::move(set)};
  const Vectorscan& vs = vectorscan();
  std::vector<uint32_t> ids;
  std::vector<std::string> sources;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    // Vectorscan takes an expression up to its first NUL: one with a NUL
    // byte in it would be cut short there, and its prefilter could miss.
    if (patterns[i].code->source.find('\0') != std::string::npos) {
      set->unfiltered.push_back(static_cast<uint32_t>(i));
      sources.emplace_back();
      continue;
    }
    ids.push_back(static_cast<uint32_t>(i));
    sources.push_back(prefilter_source(patterns[i].code->source));
  }
  // An expression that Vectorscan refuses even as a prefilter goes to the
  // unfiltered ones, and the rest are compiled again.
  if (!vs.loaded) {
    set->unfiltered.insert(set->unfiltered.end(), ids.begin(), ids.end());
    ids.clear();
  }
  while (!ids.empty()) {
    std::vector<const char*> expressions;
    std::vector<unsigned> flags;
    std::vector<unsigned> numbers;
    for (std::size_t k = 0; k < ids.size(); ++k) {
      const PatternCode& code = *patterns[ids[k]].code;
      expressions.push_back(sources[ids[k]].c_str());
      flags.push_back(kPrefilterFlags | (code.caseless ? HS_FLAG_CASELESS : 0u));
      numbers.push_back(static_cast<unsigned>(k));
    }
    hs_compile_error_t* error = nullptr;
    hs_database_t* database = nullptr;
    if (vs.compile_multi(expressions.data(), flags.data(), numbers.data(),
                         static_cast<unsigned>(expressions.size()), HS_MODE_BLOCK, nullptr,
                         &database, &error) == HS_SUCCESS) {
      if (vs.alloc_scratch(database, &set->scratch) == HS_SUCCESS) {
        set->database = database;
        set->ids = std::move(ids);
      } else {
        vs.free_database(database);
        set->unfiltered.insert(set->unfiltered.end(), ids.begin(), ids.end());
      }
      break;
    }
    int which = error ? error->expression : -1;
    vs.free_compile_error(error);
    if (which < 0 || static_cast<std::size_t>(which) >= ids.size()) {
      set->unfiltered.insert(set->unfiltered.end(), ids.begin(), ids.end());
      break;
    }
    set->unfiltered.push_back(ids[static_cast<std::size_t>(which)]);
    ids.erase(ids.begin() + which);
  }
#else
  for (std::size_t i = 0; i < patterns.size(); ++i)
    set->unfiltered.push_back(static_cast<uint32_t>(i));
#endif
  return PatternSet{std::move(set)};
}

#if defined(CHAFFER_HAVE_VECTORSCAN)
namespace {

struct Found {
  const PatternSetCode* set;
  std::vector<uint32_t>* maybe;
};

int on_found(unsigned id, unsigned long long, unsigned long long, unsigned, void* context) {
  auto* found = static_cast<Found*>(context);
  found->maybe->push_back(found->set->ids[id]);
  return 0;
}

}  // namespace
#endif

void patterns_that_may_match(const PatternSet& set, const char* text, std::size_t size,
                             std::vector<uint32_t>& maybe) {
  const PatternSetCode& code = *set.code;
  maybe.insert(maybe.end(), code.unfiltered.begin(), code.unfiltered.end());
#if defined(CHAFFER_HAVE_VECTORSCAN)
  if (!code.database) return;
  static const char empty = 0;
  Found found{&code, &maybe};
  // A text too long for one scan, or a scan that fails, makes every
  // pattern one that may match: the answer may be too long, never short.
  if (size > UINT32_MAX ||
      vectorscan().scan(code.database, text ? text : &empty, static_cast<unsigned>(size), 0,
                        code.scratch, on_found, &found) != HS_SUCCESS)
    maybe.insert(maybe.end(), code.ids.begin(), code.ids.end());
#else
  (void)text;
  (void)size;
#endif
}

void release_thread_patterns() {
  delete t_matcher;
  t_matcher = nullptr;
}
