#include "check/check.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fail/fail.h"
#include "filter/filter.h"
#include "match/match.h"
#include "match/pattern.h"
#include "os/os.h"
#include "packet/packet.h"
#include "program/program.h"
#include "program/run_names.h"
#include "program/time_stamp.h"
#include "rules/rules.h"

namespace {

// Names, subjects and rule lines are raw bytes, and a pattern matches only
// the whole field: quotes show the blanks at either end, and the escapes keep
// a control byte from vanishing on the terminal. Bytes from 0x80 on are left
// alone, so that a name in the sysop's code page reads as in his rule file.
void append_escaped(std::string& out, const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p == '"' || *p == '\\') {
      out += '\\';
      out += static_cast<char>(*p);
    } else if (*p < 0x20 || *p == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", *p);
      out += hex;
    } else {
      out += static_cast<char>(*p);
    }
  }
}

void append_quoted(std::string& out, const char* text) {
  out += '"';
  append_escaped(out, text);
  out += '"';
}

void append_match_rule(std::string& line, const MatchTable& match, uint32_t number) {
  const MatchRule& rule = match.rules[number - 1u];
  line += "match rule " + std::to_string(number) + " (line " + std::to_string(rule.line) + ") ";
  append_quoted(line, rule.text.c_str());
}

std::string message_line(long number, const MessageFields& m, const Judgement& judged,
                         const RuleTable& rules, const MatchTable& match,
                         const MatchScratch& scratch) {
  std::string line = std::to_string(number);
  if (m.area_tag[0]) {
    line += " area ";
    append_escaped(line, m.area_tag);
  } else {
    line += " netmail";
  }
  line += " from ";
  append_quoted(line, m.from_name);
  line += " to ";
  append_quoted(line, m.to_name);
  line += " subj ";
  append_quoted(line, m.subject);
  const Verdict& verdict = judged.verdict;
  if (verdict.keep) {
    line += ": keep";
    if (judged.by_match.rule_number) {
      line += " by ";
      append_match_rule(line, match, judged.by_match.rule_number);
    }
  } else if (judged.by_match.kill) {
    line += ": kill by ";
    append_match_rule(line, match, judged.by_match.rule_number);
    if (judged.by_match.held_until) {
      line += ' ';
      line += held_text(judged.by_match.held_until);
    }
  } else {
    unsigned index = verdict.rule_number - 1u;
    line += ": kill by rule " + std::to_string(verdict.rule_number) + " (line " +
            std::to_string(rules.line[index]) + ") ";
    append_quoted(line, std::string(rules.text[index]).c_str());
  }
  // The counts that the deciding rule read, as they stood for this message.
  for (const MatchScratch::Count& c : scratch.counts) {
    line += c.field == MatchField::copies ? " copies " : " posts ";
    line += std::to_string(c.count);
  }
  for (uint32_t audit : scratch.audits) {
    line += "; audit by ";
    append_match_rule(line, match, audit);
  }
  line += '\n';
  return line;
}

std::string summary_line(long messages, long killed) {
  return std::to_string(messages) + (messages == 1 ? " message: " : " messages: ") +
         std::to_string(messages - killed) + " kept, " + std::to_string(killed) + " killed\n";
}

// The packet open for reading, closed however the reading ends, a failure
// that --stats catches included.
struct PacketInput {
  explicit PacketInput(const char* path, unsigned char* buffer) : name(shown_name(path)) {
    require_regular_packet(path);
    handle = os::open_read(path);
    if (handle == os::kNoHandle) fail_errno(name);
    in = make_reader(handle, buffer, kStreamBuffer);
    in.name = name.c_str();
  }
  ~PacketInput() { close(); }
  PacketInput(const PacketInput&) = delete;
  PacketInput& operator=(const PacketInput&) = delete;

  // A short header fails with chaffer's "header-read".
  void skip_header() { skip_packet_header(in); }

  void close() { os::close_taken(handle); }

  std::string name;  // what the packet's failures are said of
  os::Handle handle = os::kNoHandle;
  Reader in{};
};

constexpr Usage kUsage{"chaffer-check",
                       "packet rules\n--rules rules\n--match matchfile\n--stats rules packet ...\n"
                       "--state\n"
                       "--state --release origin"};

int check_packet(int argc, char** argv) {
  check_arguments(argc, argv, kUsage);
  RuleTable rules;
  load_rules(argv[2], rules);
  MatchTable match;
  load_match_file(match);
  MatchScratch scratch;
  // Counted as chaffer counts, earlier messages of the packet too, but
  // never written: a look changes no count.
  FloodState floods;
  open_floods(match, floods, scratch, true);

  std::unique_ptr<unsigned char[]> in_buffer(new unsigned char[kStreamBuffer]);
  PacketInput packet(argv[1], in_buffer.get());
  packet.skip_header();
  MessageFields& message = message_record();

  long messages = 0;
  long killed = 0;
  while (read_message(packet.in, message)) {
    ++messages;
    Judgement judged = judge_by_both(message, packet.in, rules, match, scratch);
    if (!judged.verdict.keep) ++killed;
    print(message_line(messages, message, judged, rules, match, scratch));
    skip_message(packet.in, message);
  }
  packet.close();

  print(summary_line(messages, killed));
  stdout_written();
  return 0;
}

// What a run writes besides the packet, tried as the user who runs the
// check (the filter's own, the manual asks): a quarantine that cannot be
// written fails every run, and a state file that cannot be written makes
// every run count nothing, each with a line that a script may never show.
void require_writable_quarantine() {
  if (const char* dir = std::getenv("CHAFFER_QUARANTINE"); dir && *dir) {
    if (!os::usable_directory(dir)) fail_errno("CHAFFER_QUARANTINE=" + shown_name(dir));
  }
}

void require_writable_state(const MatchTable& match) {
  if (match.state.empty()) return;
  const char* kNoCounts = "; runs as this user would count nothing\n";
  // SQLite makes its journal beside the file, so the directory must take
  // new files even where the file is there already.
  const std::string dir = os::directory_of(match.state.c_str());
  if (!os::usable_directory(dir.c_str()))
    fail_message(error_of(shown_name(dir) + " (the state file's directory)", errno) + kNoCounts);
  if (os::name_state(match.state.c_str()) == os::NameState::taken &&
      !os::writable_file(match.state.c_str()))
    fail_message(error_of(shown_name(match.state), errno) + kNoCounts);
}

// Which library judges the body patterns, where the match file has any: a
// library that misses on this processor, or that is not installed, leaves
// PCRE2 to ask each of them of every body, many times slower.
std::string engine_line(const MatchTable& match) {
  bool body = false;
  for (const MatchRule& rule : match.rules)
    for (const MatchCondition& c : rule.conditions)
      body = body || (c.field == MatchField::body &&
                      (c.test == MatchTest::wildcard || c.test == MatchTest::regex));
  if (!body) return "";
  const PatternSetLibrary library = pattern_set_library();
  if (library.state == PatternSetLibrary::State::used)
    return "body patterns: " + library.name + " for all of them in one pass, then PCRE2\n";
  return "body patterns: PCRE2 alone, one by one (" + library.reason + ")\n";
}

// The match file's lines of --rules and --match: its count, each expired
// rule with its line (so that the sysop can prune them), and what judges
// its body patterns; its state file tried as the runs will write it.
std::string match_file_lines(const MatchTable& match) {
  require_writable_state(match);
  const std::size_t m = match.rules.size();
  std::string counts = std::to_string(m) + (m == 1 ? " match rule" : " match rules") + " (" +
                       std::to_string(match.expired) + " expired)\n";
  for (std::size_t r = 0; r < m; ++r) {
    const MatchRule& rule = match.rules[r];
    if (!rule.expired) continue;
    std::string line = "expired: ";
    append_match_rule(line, match, static_cast<uint32_t>(r + 1));
    counts += line + "\n";
  }
  counts += engine_line(match);
  return counts;
}

// --rules: the rule file alone, as chaffer reads it before it looks at the
// packet, so that a script can learn once that the file is bad.
int check_rules(int argc, char** argv) {
  if (argc != 3) fail_usage(kUsage, argc, argv);
  os::ignore_write_signals();
  RuleTable rules;
  load_rules(argv[2], rules);
  MatchTable match;
  std::string counts = std::to_string(rules.count) + (rules.count == 1 ? " rule" : " rules");
  const bool have_match = load_match_file(match);
  require_writable_quarantine();
  if (!have_match) {
    print(counts + "\n");
    stdout_written();
    return 0;
  }
  print(counts + ", " + match_file_lines(match));
  stdout_written();
  return 0;
}

// --match: the match file alone, for a sysop who writes one before it is
// set anywhere (on Windows, where the rule file's check is the only other
// way to reach it).
int check_match(int argc, char** argv) {
  if (argc != 3) fail_usage(kUsage, argc, argv);
  os::ignore_write_signals();
  MatchTable match;
  load_match_file_at(argv[2], shown_name(argv[2]), match);
  print(match_file_lines(match));
  stdout_written();
  return 0;
}

// The row of a recorded kill: the rule of its number where that still has
// the recorded text, else the first rule of its file with that text, else
// none (counted among the rules gone from the files).
std::size_t recorded_row(const KillRecord& record, const RuleTable& rules,
                         const MatchTable& match) {
  const bool by_match = record.rule[0] == 'm';
  const std::size_t count = by_match ? match.rules.size() : rules.count;
  auto text_of = [&](std::size_t r) {
    return by_match ? std::string_view(match.rules[r].text) : rules.text[r];
  };
  const unsigned long number = std::strtoul(record.rule.c_str() + by_match, nullptr, 10);
  std::size_t row = count;
  if (number >= 1 && number <= count && text_of(number - 1) == record.text) row = number - 1;
  for (std::size_t r = 0; r < count && row == count; ++r)
    if (text_of(r) == record.text) row = r;
  if (row == count) return std::string::npos;
  return by_match ? rules.count + row : row;
}

// --stats: how many messages each rule killed over many packets. A packet
// that cannot be read whole is one that chaffer would leave as it is, so
// none of its kills count; it is reported and the next one is read. A
// quarantine packet's messages are counted by the records of their kills,
// as the rules stood then, not judged again.
int rule_stats(int argc, char** argv) {
  if (argc < 4) fail_usage(kUsage, argc, argv);
  os::ignore_write_signals();
  RuleTable rules;
  load_rules(argv[2], rules);
  MatchTable match;
  load_match_file(match);
  MatchScratch scratch;
  FloodState floods;
  open_floods(match, floods, scratch, true);

  std::unique_ptr<unsigned char[]> in_buffer(new unsigned char[kStreamBuffer]);
  MessageFields& message = message_record();
  // The rule file's rules, then the match file's: a kill, or for an audit
  // rule a message it held for.
  const std::size_t counted = rules.count + match.rules.size();
  std::vector<long> killed(counted, 0);
  std::vector<long> packet_killed(counted);
  // Recorded kills by rules that the files no longer hold, by the rule as
  // recorded and its text, in the order first met.
  std::vector<std::pair<std::string, std::string>> gone;
  std::vector<long> gone_killed, packet_gone;
  int status = 0;
  for (int i = 3; i < argc; ++i) {
    const char* path = argv[i];
    bool opened = false;
    std::fill(packet_killed.begin(), packet_killed.end(), 0);
    std::fill(packet_gone.begin(), packet_gone.end(), 0);
    // Only in a packet named as chaffer names a quarantine packet is a
    // kill record chaffer's own: any message may carry such a line into an
    // inbound.
    const bool quarantined = is_quarantine_file_name(os::last_component(path));
    std::string failure = run_recoverable([&] {
      PacketInput packet(path, in_buffer.get());
      opened = true;
      packet.skip_header();
      KillRecord record;
      while (read_message(packet.in, message)) {
        std::size_t at = 0, length = 0;
        if (quarantined && find_kill_record(message.chunk, message.chunk_size, at, length) &&
            parse_kill_record(std::string_view(message.chunk + at, length), record)) {
          const std::size_t row = recorded_row(record, rules, match);
          if (row != std::string::npos) {
            ++packet_killed[row];
          } else {
            std::size_t g = 0;
            while (g < gone.size() &&
                   (gone[g].first != record.rule || gone[g].second != record.text))
              ++g;
            if (g == gone.size()) {
              gone.push_back({record.rule, record.text});
              gone_killed.push_back(0);
              packet_gone.push_back(0);
            }
            ++packet_gone[g];
          }
          skip_message(packet.in, message);
          continue;
        }
        Judgement judged = judge_by_both(message, packet.in, rules, match, scratch);
        for (uint32_t audit : scratch.audits) ++packet_killed[rules.count + audit - 1u];
        if (judged.by_match.kill)
          ++packet_killed[rules.count + judged.by_match.rule_number - 1u];
        else if (!judged.verdict.keep)
          ++packet_killed[judged.verdict.rule_number - 1u];
        skip_message(packet.in, message);
      }
    });
    if (failure.empty()) {
      for (std::size_t r = 0; r < killed.size(); ++r) killed[r] += packet_killed[r];
      for (std::size_t g = 0; g < gone.size(); ++g) gone_killed[g] += packet_gone[g];
      continue;
    }
    status = 1;
    error_line(failure);
  }

  long total = 0;
  print("rule\tline\tkilled\ttext\n");
  for (std::size_t r = 0; r < rules.count; ++r) {
    total += killed[r];
    print(std::to_string(r + 1) + "\t" + std::to_string(rules.line[r]) + "\t" +
          std::to_string(killed[r]) + "\t" + std::string(rules.text[r]) + "\n");
  }
  // Match rules are "m1", "m2", ...: their lines are the match file's.
  for (std::size_t r = 0; r < match.rules.size(); ++r) {
    const MatchRule& rule = match.rules[r];
    long count = killed[rules.count + r];
    if (rule.action != MatchAction::audit) total += count;
    // Appended piece by piece, for the false -Wrestrict of MinGW's g++ 12.
    std::string row = "m";
    row += std::to_string(r + 1) + "\t" + std::to_string(rule.line) + "\t" + std::to_string(count) +
           "\t" + rule.text + "\n";
    print(row);
  }
  // Recorded kills of rules no longer in the files: no line to name.
  for (std::size_t g = 0; g < gone.size(); ++g) {
    if (gone_killed[g] == 0) continue;  // met only in a packet that failed
    total += gone_killed[g];
    std::string row = gone[g].first;
    row += "\t-\t" + std::to_string(gone_killed[g]) + "\t" + gone[g].second + "\n";
    print(row);
  }
  print("total\t\t" + std::to_string(total) + "\t\n");
  stdout_written();
  return status;
}

std::string local_minute(long long seconds) {
  const std::string held = held_text(seconds);
  return held.substr(held.find(' ', held.find("until")) + 1);
}

// --state: the holds and the largest counts of the match file's state
// file; with --release ORIGIN, the end of that origin's holds.
int state_listing(int argc, char** argv) {
  const bool release = argc == 4 && std::strcmp(argv[2], "--release") == 0;
  if (argc != 2 && !release) fail_usage(kUsage, argc, argv);
  os::ignore_write_signals();
  MatchTable match;
  if (!load_match_file(match) || match.state.empty())
    fail_message("\nCHAFFER_MATCH names no match file with a \"state\" line\n");
  Address address;
  std::string origin;
  if (release) {
    if (!parse_address(argv[3], address))
      fail_message("\nnot an address: " + shown_name(argv[3]) + "\n");
    origin = origin_text(address.zone, address.net, address.node, address.point);
  }
  FloodState floods =
      open_flood_state(match.state, shown_name(match.state), match.longest_window, !release);
  if (!flood_usable(floods)) return 1;
  if (release) {
    long ended = flood_release(floods, origin);
    if (ended < 0) return 1;
    print(origin + ": " + std::to_string(ended) + (ended == 1 ? " hold" : " holds") + " ended\n");
    stdout_written();
    return 0;
  }
  std::string out = "kind\tkey\tcount\tuntil\trule\n";
  for (const FloodHold& h : flood_holds(floods)) {
    // Appended piece by piece, for the false -Wrestrict of MinGW's g++ 12.
    out += "hold\t";
    out += h.origin + "\t\t" + local_minute(h.until) + "\t" + h.rule + "\n";
  }
  constexpr std::size_t kLargest = 20;
  for (const FloodCount& c : flood_largest(floods, kLargest))
    out += c.kind + "\t" + c.key + "\t" + std::to_string(c.count) + "\t\t\n";
  print(out);
  stdout_written();
  return 0;
}

}  // namespace

int run_check(int argc, char** argv) {
  if (answered_help(kUsage, argc, argv)) return 0;
  if (argc > 1 && std::strcmp(argv[1], "--state") == 0) return state_listing(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "--rules") == 0) return check_rules(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "--match") == 0) return check_match(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "--stats") == 0) return rule_stats(argc, argv);
  return check_packet(argc, argv);
}
