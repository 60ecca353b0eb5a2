// The match file: rules that look at any part of an echomail message (its
// area, names and subject, its kludges, Origin, PATH and SEEN-BY lines, its
// whole text, its size), asked after the one-letter rule file has left a
// message undecided.
//
// The reader (match_file.cc) turns the file into MatchRules and compiles
// every wildcard and regular expression once (pattern.h); index_match_rules
// (match.cc) arranges them so that judging a message costs about the same
// for ten thousand rules as for ten; judge_match reads the message's body to
// its end, whatever its length, without moving the Reader, in fixed memory.
#ifndef CHAFFER_MATCH_MATCH_H
#define CHAFFER_MATCH_MATCH_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "match/pattern.h"
#include "packet/packet.h"
#include "state/state.h"
#include "stream/stream.h"

enum class MatchAction : uint8_t { kill, keep, audit };

enum class MatchField : uint8_t {
  area,  ///< the tag of the AREA: line
  from,  ///< the header fields
  to,
  subject,
  body,    ///< every byte of the body text, lines ended by CR
  origin,  ///< the address of the last Origin line that has one, else the MSGID's
  msgid,   ///< the address of the MSGID kludge
  path,    ///< any net/node of the PATH kludges
  seenby,  ///< any net/node of the SEEN-BY lines
  kludge,  ///< the value of the first kludge line of a name
  size,    ///< bytes of body text
  lines,   ///< lines of body text
  copies,  ///< earlier arrivals of the same text, in any area (the state file's)
  posts,   ///< earlier arrivals from the same origin (the state file's)
};

enum class MatchTest : uint8_t {
  equal,     ///< the whole field, without regard to case (a-z only)
  wildcard,  ///< "*" and "?", the whole field, without regard to case
  regex,     ///< a regular expression found anywhere in the field
  address,   ///< an address mask (origin, msgid, path, seenby)
  more,      ///< size or lines greater than number
  less,      ///< size or lines less than number
  count,     ///< copies or posts: more than number within window
};

/// A FidoNet address as a message carries it. Numbers above 65,535 make no
/// address.
struct Address {
  uint32_t zone = 0, net = 0, node = 0, point = 0;
  std::string domain;  ///< after "@", as written; empty where there is none
};

/// Each part a number, or kAny.
struct AddressMask {
  static constexpr uint32_t kAny = UINT32_MAX;
  uint32_t zone = kAny, net = kAny, node = kAny, point = kAny;
  std::string domain;  ///< empty: any domain; else only addresses with it (without case)
};

struct MatchCondition {
  MatchField field = MatchField::area;
  MatchTest test = MatchTest::equal;
  bool negated = false;   ///< "not": holds when the test does not
  std::string name;       ///< kludge: its NAME, as written
  std::string text;       ///< equal, wildcard: the text, quotes and escapes undone; regex: as PCRE2
                          ///< takes it ("\/" a slash)
  bool caseless = false;  ///< regex: "/.../i"
  AddressMask mask;       ///< address
  uint64_t number = 0;    ///< more, less: the bound, K and M applied; count: the bound
  long long window = 0;   ///< count: seconds
  bool per_area = false;  ///< posts: in the message's own area only
  /// wildcard, regex: MatchTable::patterns[pattern] is the compiled form.
  uint32_t pattern = 0;
};

/// Up to 65,535 rules; a rule's number is its position + 1.
constexpr uint32_t kMaxMatchRules = 65535;
/// Longest line of a match file, without its line end.
constexpr std::size_t kMaxMatchLine = 4096;

/// A kludge, Origin, PATH or SEEN-BY line is read up to this many bytes
/// (its LFs at the start left out); what lies beyond is body text only.
constexpr std::size_t kMatchLineCap = 64 * 1024;

struct MatchRule {
  MatchAction action = MatchAction::kill;
  std::vector<MatchCondition> conditions;  ///< all must hold; at least one
  std::string reason;                      ///< empty where the rule gives none
  uint32_t until = 0;                      ///< YYYYMMDD, 0 for none
  long long hold = 0;                      ///< seconds that a kill holds its origin, 0 for none
  bool expired = false;                    ///< past its day when the file was read
  unsigned line = 0;                       ///< line number in the file
  std::string text;  ///< the line as the file has it (CR dropped), for reports that quote it
};

struct MatchIndex;  // match.cc's

struct MatchTable {
  std::vector<MatchRule> rules;   ///< rules[i] is match rule number i + 1
  std::vector<Pattern> patterns;  ///< compiled wildcards and regular expressions
  unsigned expired = 0;           ///< rules with expired set
  /// The state file, as the "state" line names it with a relative path
  /// taken from the match file's directory; empty where there is no such
  /// line, and then nothing of the counts is ever worked out.
  std::string state;
  unsigned state_line = 0;
  /// The longest window of a copies or posts condition, in seconds: what
  /// the state file keeps.
  long long longest_window = 0;
  /// Made by index_match_rules; null for a table without rules.
  std::shared_ptr<const MatchIndex> index;
};

/// Today as YYYYMMDD in local time, for the "until" days.
uint32_t local_day();

/// Fills table from the match file at path and indexes it. A file that
/// cannot be read, a bad line, or more than kMaxMatchRules rules ends the run
/// (exit 1) with the file, the line and what is wrong. Rules whose "until"
/// day is before today are marked expired and never match.
/// named, where given, is how a file that cannot be opened is named (the
/// variable that gave it), the path otherwise.
void load_match_rules(const char* path, MatchTable& table, uint32_t today,
                      const std::string& named = {});

/// The same from bytes in memory; label stands for the path in the messages.
void parse_match_rules(const char* data, std::size_t size, const char* label, MatchTable& table,
                       uint32_t today);

/// Makes table.index from table.rules; the readers call it once every rule
/// is in. keep_in, where given, is the file in which the body patterns'
/// compiled form is kept between runs (make_pattern_set).
void index_match_rules(MatchTable& table, const std::string& keep_in = {});

/// Reused from message to message, so that judging allocates nothing once
/// the first long messages have been seen.
struct MatchScratch {
  std::vector<uint32_t> audits;  ///< numbers of the audit rules that held, in order
  std::shared_ptr<void> state;   ///< match.cc's buffers
  /// The window in which a body of several pieces is searched, 0 for the
  /// usual megabyte; the tests make it small, to search across its moves.
  std::size_t window = 0;
  /// The state file where the match file has one that could be opened:
  /// then the message read last is in arrival, and the counts of the rule
  /// that decided, each with its field, in counts.
  FloodState* floods = nullptr;
  Arrival arrival;
  /// arrival already holds the next message's, read ahead by another
  /// thread: its body is read only for what the rules ask of it.
  /// judge_by_match takes it and clears this.
  bool arrival_given = false;
  struct Count {
    MatchField field;
    uint64_t count;
  };
  std::vector<Count> counts;
};

struct MatchVerdict {
  bool kill = false;
  uint32_t rule_number = 0;  ///< the kill or keep rule that decided; 0 when none did
  long long held_until = 0;  ///< a kill of a held origin: until when it is held
};

/// Judges an echomail message (area_tag set by judge_message and not empty)
/// that the one-letter rules left undecided. Reads the body from
/// message.chunk and, where the body goes on (message.more_body), from the
/// input behind it without consuming anything: in stays where it is. The
/// numbers of the audit rules that held before the deciding one are left in
/// scratch.audits. A read that fails here is left for the write that
/// follows to report.
MatchVerdict judge_match(const MessageFields& message, const Reader& in, const MatchTable& table,
                         MatchScratch& scratch);

/// Reads into scratch.arrival what the counts need of an echomail message
/// that judge_match does not read (the rule file decided it, or it is read
/// ahead of the run).
void match_arrival(const MessageFields& message, const Reader& in, const MatchTable& table,
                   MatchScratch& scratch);

/// A part of an address: a decimal number of up to five digits, at most
/// 65,535; false for anything else.
bool parse_address_number(std::string_view text, uint32_t& value);

/// Parses "zone:net/node[.point][@domain]"; false for anything else.
bool parse_address(std::string_view text, Address& address);

#endif
