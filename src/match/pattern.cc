// PCRE2 behind the Pattern seam: 8-bit code units, no UTF, the default
// character tables (so that caseless folds a-z alone, as every comparison in
// chaffer does), and the JIT where the machine has one.
#include "match/pattern.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "match/pattern_code.h"
#include "os/os.h"

namespace {

// PCRE2's match limit holds for one start of a match at a time, and a
// search of a long text makes one at every place: a text made for it (the
// lines of "a" before a "!" that /(a+)+$/ takes 2^22 steps over) runs for
// hours, each place just under the limit. So a search goes in runs of a
// bounded worst: a run over n starts has a limit of kRunSteps / n steps
// for each, so that it can never take more than kRunSteps in all. A run
// that outruns it is split in halves, each with twice the limit, down to
// one start under PCRE2's own limit (which, met there, is the engine
// giving up, as ever). Between runs the thread's processor time is weighed
// against the budget. The runs find the first match that one search would:
// the starts in order, each with its start-of-match optimisations, and
// within a run PCRE2's JIT keeps what it learnt at one start for the next
// (where an iterator failed), which single starts would lose.
constexpr std::size_t kRunSteps = std::size_t{1} << 27;
// Starts that one run tries at most, so that its limit (1,024 steps, more
// than an ordinary pattern takes at a place) is known: the worst of a run
// is then about a quarter of a second, at the 2 ns a step of the JIT on
// the bench's machine. The clock is looked at once this many starts have
// gone by in runs that it was not looked at after.
constexpr std::size_t kSlice = 128 * 1024;
constexpr auto kSliceLimit = static_cast<uint32_t>(kRunSteps / kSlice);
// A reading of the processor clock this young serves as the start of a
// budget: reading it costs a system call, more than many small searches.
constexpr long long kFreshMs = 10;

// The budget of the thread, while a PatternBudget lives in it. Trivially
// destructible, as a thread-local must be for MinGW (below).
struct Budget {
  bool active = false;
  bool timing = false;  ///< cpu_base taken for this budget
  long long limit_ms = 0;
  long long cpu_base = 0;     ///< processor time when the budget began
  long long check_at = 0;     ///< tick at which the processor clock is read next
  long long cpu_read = -1;    ///< the last reading of the processor clock
  long long cpu_read_at = 0;  ///< and its tick
};
thread_local Budget t_budget;

std::string budget_words(long long ms) {
  if (ms % 1000 != 0) return std::to_string(ms) + " milliseconds";
  return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
}

// Out of the way of the search of a short text, which rarely gets there
// (so for the runs of a split and of a long text below).
#define CHAFFER_RARE __attribute__((noinline, cold))

// Looks at the clock: the tick always (it is cheap), the processor time
// only once the tick says that the budget may be spent, since the thread's
// processor time never runs ahead of it.
CHAFFER_RARE void weigh() {
  Budget& b = t_budget;
  if (!b.active) return;
  const long long tick = os::tick_ms();
  if (!b.timing) {
    if (b.cpu_read < 0 || tick - b.cpu_read_at > kFreshMs) {
      b.cpu_read = os::thread_cpu_ms();
      b.cpu_read_at = tick;
    }
    // A clock that cannot be read leaves the search unbounded, as PCRE2
    // alone would.
    if (b.cpu_read < 0) return;
    b.timing = true;
    b.cpu_base = b.cpu_read;
    b.check_at = b.cpu_read_at + b.limit_ms;
    return;
  }
  if (tick < b.check_at) return;
  const long long cpu = os::thread_cpu_ms();
  if (cpu < 0) return;
  b.cpu_read = cpu;
  b.cpu_read_at = tick;
  const long long spent = cpu - b.cpu_base;
  if (spent > b.limit_ms) {
    // Neither matched nor unmatched, as a pattern that PCRE2 gives up on.
    throw PatternFailure{"matching it took more than " + budget_words(b.limit_ms) +
                         " of processor time"};
  }
  b.check_at = tick + (b.limit_ms - spent) + 1;
}

// One match data and one JIT stack serve every pattern of a thread (chaffer
// judges in a thread of its own, ahead of the run), made at its first match.
// The stack is large enough for patterns that recurse over long lines; a
// pattern that outgrows it fails the run rather than pass a message unjudged.
struct Matcher {
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  pcre2_jit_stack* stack = pcre2_jit_stack_create(64 * 1024, 8 * 1024 * 1024, nullptr);
  uint32_t full_limit = 10000000;  ///< PCRE2's own, as it was built
  uint32_t slice_limit = kSliceLimit;
  uint32_t limit = 0;  ///< the context's now
  PCRE2_SIZE offset_limit = PCRE2_UNSET;
  std::size_t untimed = 0;  ///< starts tried since the clock was last looked at
  Matcher() {
    if (stack) pcre2_jit_stack_assign(context, nullptr, stack);
    pcre2_config(PCRE2_CONFIG_MATCHLIMIT, &full_limit);
    slice_limit = std::min(slice_limit, full_limit);
    set_limits(slice_limit, PCRE2_UNSET);
  }
  void count(std::size_t starts) {
    untimed += starts;
    if (untimed < kSlice) return;
    untimed = 0;
    weigh();
  }
  void set_limits(uint32_t match_limit, PCRE2_SIZE last_start) {
    if (match_limit != limit) pcre2_set_match_limit(context, limit = match_limit);
    if (last_start != offset_limit) pcre2_set_offset_limit(context, offset_limit = last_start);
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
  pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                       options | PCRE2_MULTILINE | PCRE2_USE_OFFSET_LIMIT, &code,
                                       &offset, compile_context());
  if (!compiled) {
    error.message = error_message(code);
    error.column = offset + 1;
    return false;
  }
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

// One run of the match over the starts first to last (the whole text's
// end or a place in it), under limit.
int run(Matcher& m, const pcre2_code* code, PCRE2_SPTR text, std::size_t size, std::size_t first,
        std::size_t last, uint32_t limit) {
  m.set_limits(limit, last == size ? PCRE2_UNSET : last);
  return pcre2_match(code, text, size, first, 0, m.data, m.context);
}

CHAFFER_RARE int split(Matcher& m, const pcre2_code* code, PCRE2_SPTR text, std::size_t size,
                       std::size_t first, std::size_t last);

// The first match that starts in [first, last]. The first run of a slice
// has the limit of a whole slice's, whatever its length, so that the clock
// is looked at only once many starts have gone by; the runs that a split
// makes have the limit that their length allows, and each is followed by a
// look at the clock.
int search_starts(Matcher& m, const pcre2_code* code, PCRE2_SPTR text, std::size_t size,
                  std::size_t first, std::size_t last, bool split_run) {
  const std::size_t starts = last - first + 1;
  const uint32_t limit =
      split_run ? static_cast<uint32_t>(std::min<std::size_t>(kRunSteps / starts, m.full_limit))
                : m.slice_limit;
  int rc = run(m, code, text, size, first, last, limit);
  if (split_run)
    weigh();
  else
    m.count(starts);
  if (rc != PCRE2_ERROR_MATCHLIMIT || limit == m.full_limit) return rc;
  return split(m, code, text, size, first, last);
}

// After a run over [first, last] that outran its limit: it tried every
// start before the one that did, without a match, so its halves in turn
// find the first match, each under twice the limit.
CHAFFER_RARE int split(Matcher& m, const pcre2_code* code, PCRE2_SPTR text, std::size_t size,
                       std::size_t first, std::size_t last) {
  if (first == last) return search_starts(m, code, text, size, first, last, true);
  const std::size_t mid = first + (last - first) / 2;
  int rc = search_starts(m, code, text, size, first, mid, true);
  if (rc != PCRE2_ERROR_NOMATCH) return rc;
  return search_starts(m, code, text, size, mid + 1, last, true);
}

// Outside the two below, the context is as the first run of a short text
// wants it, so that such a search sets nothing.
struct Restore {
  Matcher& m;
  ~Restore() { m.set_limits(m.slice_limit, PCRE2_UNSET); }
};

// The rest of a short text's search, after its one run outran its limit.
CHAFFER_RARE int search_rest(Matcher& m, const pcre2_code* code, PCRE2_SPTR text, std::size_t size,
                             std::size_t start) {
  Restore restore{m};
  return split(m, code, text, size, start, size);
}

// A text of more than a slice of starts, a slice at a time, so that the
// clock is looked at between them.
CHAFFER_RARE int search_long(Matcher& m, const pcre2_code* code, PCRE2_SPTR text, std::size_t size,
                             std::size_t start) {
  Restore restore{m};
  int rc = PCRE2_ERROR_NOMATCH;
  for (std::size_t first = start; first <= size; first += kSlice) {
    const std::size_t last = size - first < kSlice ? size : first + kSlice - 1;
    rc = search_starts(m, code, text, size, first, last, false);
    if (rc != PCRE2_ERROR_NOMATCH || last == size) break;
  }
  return rc;
}

}  // namespace

PatternBudget::PatternBudget(long long limit_ms) : outer_(!t_budget.active) {
  if (!outer_) return;
  t_budget.active = true;
  t_budget.timing = false;
  t_budget.limit_ms = limit_ms;
}

PatternBudget::~PatternBudget() {
  if (outer_) t_budget.active = false;
}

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
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text);
  // For the JIT at its first search, not when the file is read: a match
  // file of 65,535 body patterns would spend half a second of every run on
  // patterns that the scan never names. Without a JIT (a machine it does
  // not know) the interpreter does the same matching, slower.
  PatternCode& code = *pattern.code;
  std::call_once(code.jit, [&code] { pcre2_jit_compile(code.code, PCRE2_JIT_COMPLETE); });
  int rc;
  // (A start past the end wraps round to a long text, which has no start.)
  if (size - start < kSlice) {
    // Nearly every search: one run, as one call to PCRE2 ever was.
    rc = pcre2_match(pattern.code->code, subject, size, start, 0, m.data, m.context);
    m.count(size - start + 1);
    if (rc == PCRE2_ERROR_MATCHLIMIT && m.slice_limit < m.full_limit)
      rc = search_rest(m, pattern.code->code, subject, size, start);
  } else {
    rc = search_long(m, pattern.code->code, subject, size, start);
  }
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
