// A compiled wildcard or regular expression, and the one library behind it
// (PCRE2, with its JIT where the machine has one). Nothing else in chaffer
// sees the library.
#ifndef CHAFFER_MATCH_PATTERN_H
#define CHAFFER_MATCH_PATTERN_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct PatternCode;  // pattern.cc's

/// Moving a pattern keeps it good; copies share the compiled code.
struct Pattern {
  std::shared_ptr<PatternCode> code;
};

/// What the engine says of a pattern it gave up on while matching (its
/// backtracking limits), or that a message's budget is spent (below);
/// thrown by the matching calls.
struct PatternFailure {
  std::string message;
};

/// The processor time that the matching of one message may take: a text
/// built to make a pattern backtrack at every place (PCRE2's limits hold
/// for one place at a time) ends the run in seconds, not hours.
constexpr long long kPatternBudgetMs = 5000;

/// While one lives, the matching calls in its thread throw PatternFailure
/// once they have taken more than limit_ms of the thread's processor time.
/// The clock is looked at between runs of the engine whose worst is bounded
/// (pattern.cc), so the overrun is at most one run's, a few tenths of a
/// second, and a search of a short text is not timed until many have gone
/// by. One made while another lives in its thread adds nothing: the outer
/// one holds, so that a test can make the limit small.
class PatternBudget {
 public:
  explicit PatternBudget(long long limit_ms = kPatternBudgetMs);
  ~PatternBudget();
  PatternBudget(const PatternBudget&) = delete;
  PatternBudget& operator=(const PatternBudget&) = delete;

 private:
  bool outer_;
};

struct PatternError {
  std::string message;     ///< the library's own words
  std::size_t column = 0;  ///< 1-based, in the pattern's source
};

/// Compiles a regular expression in PCRE syntax: "^" and "$" hold at line
/// starts and ends (a line ends with CR, LF or CR LF), "." is any byte but
/// those, bytes are bytes (no UTF-8), caseless folds a-z only. False, with
/// the library's message and the column, for one it refuses.
bool compile_regex(std::string_view source, bool caseless, Pattern& pattern, PatternError& error);

/// Compiles a wildcard: "*" any run of bytes, "?" one byte, every other byte
/// itself without regard to case (a-z); it must cover the whole field.
Pattern compile_wildcard(std::string_view wildcard);

/// True where pattern matches in text: anywhere for a regular expression,
/// the whole text for a wildcard.
bool pattern_matches(const Pattern& pattern, const char* text, std::size_t size);

/// For a text that comes in pieces: whether pattern matches in text[0, size)
/// at or after start, and where its first match lies, [from, to). The bytes
/// before start are context only, what went before for "^" and
/// look-behinds; with start > 0, text[0] is not the text's first byte.
bool pattern_search(const Pattern& pattern, const char* text, std::size_t size, std::size_t start,
                    std::size_t& from, std::size_t& to);

struct PatternSetCode;  // pattern.cc's

/// Many patterns looked for in one pass over a text, where a library for
/// that is built in (Vectorscan, on the machines it serves): it names the
/// patterns that may match, and only those are asked one by one. Without
/// it, or for a pattern it cannot take, every pattern may match.
struct PatternSet {
  std::shared_ptr<PatternSetCode> code;
};

/// patterns[i] is pattern i of the set.
PatternSet make_pattern_set(const std::vector<Pattern>& patterns);

/// The same, keeping the compiled database between runs in the file keep_in
/// (none where it is empty): a set that compiles to what the file holds
/// (the same expressions, library and processor) is read from it, any other
/// is compiled and the file written anew. Small sets, which compile in
/// milliseconds, are never kept.
PatternSet make_pattern_set(const std::vector<Pattern>& patterns, const std::string& keep_in);

/// The many-pattern library as this process finds it, for chaffer-check and
/// the tests: none built in, built in but not installed (libhs.so.5, loaded
/// where it is not linked in), refused (it misses on this processor: PCRE2
/// asks every pattern), or used.
struct PatternSetLibrary {
  enum class State { none, missing, refused, used };
  State state = State::none;
  bool linked = false;  ///< part of the program, not loaded
  std::string name;     ///< with its version: "Hyperscan 5.4.0", "libhs.so.5 5.4.9"
  std::string reason;   ///< why PCRE2 alone asks the patterns, where it does
};
PatternSetLibrary pattern_set_library();

/// The file of make_pattern_set's keep_in, in parts: key names what the
/// database was compiled from. read_kept_pattern_set is false for a file
/// that is not there, not a plain file of this user that only he may write,
/// not whole (its hash), or of another key.
struct KeptPatternSet {
  std::vector<uint32_t> ids;      ///< the set's number of each expression in the database
  std::vector<uint32_t> refused;  ///< those that the library would not compile
  std::string database;           ///< as the library serialised it
};
bool write_kept_pattern_set(const std::string& path, const std::string& key,
                            const KeptPatternSet& kept);
bool read_kept_pattern_set(const std::string& path, const std::string& key, KeptPatternSet& kept);

/// Appends to maybe the number of every pattern of the set that matches in
/// text[0, size), and perhaps of others: never one fewer.
void patterns_that_may_match(const PatternSet& set, const char* text, std::size_t size,
                             std::vector<uint32_t>& maybe);

/// Bytes before a try's start that the pattern may look at ("^", \b,
/// look-behinds): keep at least these in front of the next piece.
std::size_t pattern_lookbehind(const Pattern& pattern);

/// Frees what matching made for this thread (PCRE2's match data and JIT
/// stack), for a thread that judged and now ends.
void release_thread_patterns();

#endif
