#include "program/program.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fail/fail.h"
#include "program/run_names.h"

std::string usage_text(const Usage& usage, int argc, char** argv) {
  const std::string name = argc > 0 && argv[0] ? argv[0] : usage.program;
  std::string text;
  std::string forms = std::string(usage.forms) + "\n--help | --version";
  // Each pass cuts one line. On the last, find gives npos, end becomes the size and at lands one
  // past it, which ends the loop. Two forms give three lines, the later ones indented by the seven
  // characters of "Usage: ".
  for (std::size_t at = 0; at <= forms.size();) {
    std::size_t end = forms.find('\n', at);
    if (end == std::string::npos) end = forms.size();
    text += (text.empty() ? "Usage: " : "       ") + name + " " + forms.substr(at, end - at) + "\n";
    at = end + 1;
  }
  return text;
}

void fail_usage(const Usage& usage, int argc, char** argv) {
  fail_message(usage_text(usage, argc, argv));
}

namespace {

// What --help says below the usage, for each program by its own name. Kept
// here, beside the usage's form, so that every program speaks alike; the
// options and the variables are those of the program's manual, and
// Help.EveryHelpAgreesWithItsManual holds each against the SYNOPSIS and the
// ENVIRONMENT there.
struct HelpText {
  const char* program;
  const char* options;      ///< with its heading; "" where the program has none
  const char* environment;  ///< "" where it reads no variable
  const char* manuals;
};

constexpr HelpText kHelp[] = {
    {"chaffer", "",
     "  CHAFFER_MATCH       the match file, for what the rule file leaves open\n"
     "  CHAFFER_QUARANTINE  a directory that keeps what the rules kill\n"
     "  TZ                  the time zone of the report lines\n",
     "chaffer(1), chaffer-rules(5), chaffer-match(5), chaffer-check(1),\n"
     "  chaffer-inbound(1), chaffer-recover(1), chaffer-release(1)"},
    {"chaffer-check",
     "Forms:\n"
     "  packet rules              each message's verdict; the packet is not changed\n"
     "  --rules rules             checks the rule file and the match file\n"
     "  --match matchfile         checks a match file alone\n"
     "  --stats rules packet ...  the kills of each rule over the packets\n"
     "  --state                   the holds and the largest counts of the state file\n"
     "  --state --release origin  ends the hold of an origin\n",
     "  CHAFFER_MATCH       the match file, read as chaffer reads it\n"
     "  CHAFFER_QUARANTINE  --rules checks that the runs can write there\n"
     "  TZ                  the local day of the match rules' \"until\"\n",
     "chaffer-check(1), chaffer-rules(5), chaffer-match(5), chaffer(1)"},
    {"chaffer-recover", "", "",
     "chaffer-recover(1), chaffer(1), chaffer-check(1), chaffer-release(1)"},
    {"chaffer-release",
     "Options:\n"
     "  number ...      the messages of those numbers in the quarantine packet\n"
     "  --area tag      the messages of that area\n"
     "  --from name     the messages from that name\n"
     "  --subject text  the messages with that subject\n"
     "  --msgid id      the message of that MSGID\n",
     "  CHAFFER_QUARANTINE  the quarantine, which no inbound may be or lie in\n",
     "chaffer-release(1), chaffer(1), chaffer-check(1), chaffer-recover(1)"},
    {"chaffer-inbound",
     "Options:\n"
     "  -w seconds  how long to wait for another instance's lock (60; 0 does not wait)\n"
     "  -m bytes    the most that a bundle may unpack to (K, M or G after it)\n"
     "  -n entries  the most entries that a bundle may hold (10000)\n"
     "  -t tossdir  the toss directory: each filtered packet is moved there\n"
     "  -H helddir  where a bundle goes that cannot be passed on\n"
     "  -u          a bundle that cannot be passed on whole goes to the tosser\n",
     "  CHAFFER             the chaffer program, without -t\n"
     "  CHAFFER_RECOVER     the chaffer-recover program\n"
     "  CHAFFER_MATCH       the match file, an absolute path\n"
     "  CHAFFER_QUARANTINE  a directory that keeps what the rules kill, an absolute path\n"
     "  TZ                  the time zone of the report lines\n",
     "chaffer-inbound(1), chaffer(1), chaffer-recover(1), chaffer-release(1),\n"
     "  chaffer-rules(5), chaffer-match(5)"},
};

std::string help_text(const Usage& usage, int argc, char** argv) {
  std::string text = usage_text(usage, argc, argv);
  for (const HelpText& help : kHelp) {
    if (std::strcmp(help.program, usage.program) != 0) continue;
    if (*help.options) text += std::string("\n") + help.options;
    if (*help.environment) text += std::string("\nEnvironment:\n") + help.environment;
    text += std::string("\nManual pages: ") + help.manuals + "\n";
  }
  return text;
}

}  // namespace

bool answered_help(const Usage& usage, int argc, char** argv) {
  if (argc != 2) return false;
  const std::string arg = argv[1];
  if (arg != "--help" && arg != "--version") return false;
  os::ignore_write_signals();
  print(arg == "--help" ? help_text(usage, argc, argv)
                        : std::string(usage.program) + " " + CHAFFER_VERSION + "\n");
  stdout_written();
  return true;
}

void check_arguments(int argc, char** argv, const Usage& usage) {
  // argc counts the program's own name, so 3 stands for two arguments.
  if (argc < 3) fail_usage(usage, argc, argv);
  os::ignore_write_signals();
}

os::FileInfo require_regular_packet(const char* path) {
  os::FileInfo info;
  if (!os::stat_name(path, info)) fail_errno(shown_name(path));
  // Moving a directory, FIFO, device or link away and writing a plain file in
  // its place would not rewrite a packet; it would break something else. A
  // FIFO would also block the read.
  if (info.directory) fail_errno(shown_name(path), EISDIR);
  if (!info.regular)
    fail_message(shown_name(path) +
                 (info.symlink ? ": a symbolic link, not a plain file\n" : ": not a plain file\n"));
  return info;
}

namespace {

void allocate_msgbuffer(MessageFields& message) {
  message.msgbuffer = static_cast<char*>(os::allocate(kMsgBufferSize));
  if (!message.msgbuffer) fail_errno("\nalloc(msgbuffer)", ENOMEM);
}

}  // namespace

MessageFields& message_record() {
  static MessageFields message{};
  // The static record starts zeroed, so the first call allocates and later ones return the same
  // record and buffer.
  if (!message.msgbuffer) allocate_msgbuffer(message);
  return message;
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir == ".") return name;
  // An empty last component means that dir ends in a separator: "in/" and "a.pkt" give "in/a.pkt".
  if (*os::last_component(dir.c_str()) == '\0') return dir + name;
  return dir + "/" + name;
}

bool ends_with(const std::string& s, const std::string& suffix) {
  // The strict comparison turns away a name that is only the suffix, and keeps the subtraction
  // below from wrapping.
  return s.size() > suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

namespace {

// Reads until size bytes are in or the file ends; the count read, -1 on a
// failure.
long read_full(os::Handle h, unsigned char* buffer, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    // One read may return less than was asked for. Filling the block keeps both files in step, so
    // that a short read on one side does not look like a difference.
    const long n = os::read(h, buffer + got, size - got);
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<long>(got);
}

}  // namespace

bool same_contents(const std::string& a, const std::string& b, bool& same, std::string* failed) {
  const std::string* names[2] = {&a, &b};
  os::Handle h[2] = {os::kNoHandle, os::kNoHandle};
  uint64_t size[2] = {0, 0};
  const std::string* broken = nullptr;
  for (int i = 0; i < 2 && !broken; ++i) {
    h[i] = os::open_read_nofollow(names[i]->c_str());
    if (h[i] == os::kNoHandle || !os::file_size(h[i], size[i])) broken = names[i];
  }
  // Unequal sizes settle the answer without reading. same counts only where the function returns
  // true.
  same = !broken && size[0] == size[1];
  constexpr std::size_t kBlock = 64 * 1024;
  std::unique_ptr<unsigned char[]> one, two;
  if (same) {
    one.reset(new unsigned char[kBlock]);
    two.reset(new unsigned char[kBlock]);
  }
  while (same) {
    const long n = read_full(h[0], one.get(), kBlock);
    // After a failed first read the second is not tried, so errno still belongs to the first file.
    const long m = n < 0 ? 0 : read_full(h[1], two.get(), kBlock);
    if (n < 0 || m < 0) {
      broken = n < 0 ? &a : &b;
      break;
    }
    if (n == 0 && m == 0) break;
    // Unequal counts, as when a file changes size during the reading, end the comparison before
    // memcmp, which therefore sees only bytes that both reads filled.
    same = n == m && std::memcmp(one.get(), two.get(), static_cast<std::size_t>(n)) == 0;
  }
  // The closes must not change the errno of what failed.
  const int err = errno;
  for (os::Handle& one_handle : h) os::close_taken(one_handle);
  errno = err;
  if (broken && failed) *failed = *broken;
  return !broken;
}

std::string shown_name(const std::string& name) {
  std::string shown;
  shown.reserve(name.size());
  for (char c : name) {
    // Where char is signed, an 8-bit byte would be negative and pass for a control byte; as
    // unsigned it is kept.
    unsigned char b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != 0x7f) {
      shown += c;
      continue;
    }
    // Four characters and the terminator: a line feed becomes "\x0A".
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", b);
    shown += escaped;
  }
  return shown;
}

void print(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  // An empty string has no last character to look at and leaves the line state as it was.
  if (!line.empty()) stdout_line_open(line.back() != '\n');
}

void stdout_written() {
  // print ignores the result of fputs; ferror still reports such an earlier failure when the flush
  // itself succeeds.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) fail_errno("stdout");
}

bool matches_release_ticket(const std::string& dir, const std::string& name,
                            const std::string& packet_path) {
  // Not followed if a link: the quarantine directory may be others' to write.
  bool same = false;
  return same_contents(join(dir, ticket_name(name)), packet_path, same) && same;
}

bool load_match_file(MatchTable& table) {
  // Opt in, as CHAFFER_QUARANTINE is: unset or empty, a run is what it
  // always was.
  const char* path = std::getenv("CHAFFER_MATCH");
  if (!path || !*path) return false;
  // A file that cannot be opened says which variable named it: the rule
  // file's path is on the command line, this one in a script's environment.
  load_match_file_at(path, "CHAFFER_MATCH=" + shown_name(path), table);
  return true;
}

void load_match_file_at(const char* path, const std::string& named, MatchTable& table) {
  const os::Handle h = os::open_read_any(path);
  if (h == os::kNoHandle) fail_errno(named);
  os::FileInfo info;
  if (!os::stat_handle(h, info)) fail_errno(named);
  if (info.regular) {
    os::close(h);
    load_match_rules(path, table, local_day(), named);
    return;
  }
  // A pipe ("<(make-match)") can be read only once, and the reader of a
  // plain file may read it again: held whole, within a bound that a match
  // file never comes near but /dev/zero would pass.
  constexpr std::size_t kPipedLimit = 64 * 1024 * 1024;
  std::string text;
  char block[64 * 1024];
  for (;;) {
    const long n = os::read(h, block, sizeof block);
    if (n < 0) fail_errno(named);
    if (n == 0) break;
    text.append(block, static_cast<std::size_t>(n));
    if (text.size() > kPipedLimit)
      fail_message(named + ": more than 64 MiB, which no match file is\n");
  }
  os::close(h);
  parse_match_rules(text.data(), text.size(), path, table, local_day());
}

bool asks_match(const Verdict& verdict, const MessageFields& message, const MatchTable& match) {
  return verdict.keep && !verdict.is_protected && match.index && message.area_tag[0];
}

void open_floods(const MatchTable& table, FloodState& state, MatchScratch& scratch, bool look) {
  // Cleared first, so that each early return leaves judging without counts.
  scratch.floods = nullptr;
  // Without a state line nothing of the counts is worked out, ever.
  if (table.state.empty() || !table.index) return;
  state = open_flood_state(table.state, shown_name(table.state), table.longest_window, look);
  if (!flood_usable(state)) return;
  // Only the address is kept, so state must outlive the use of scratch.
  scratch.floods = &state;
  for (const MatchRule& rule : table.rules)
    for (const MatchCondition& c : rule.conditions)
      if (c.field == MatchField::copies || c.field == MatchField::posts) {
        const FloodAsk ask{c.field == MatchField::posts, c.per_area, c.window};
        // Conditions that agree in kind, area setting and window share one entry, however many
        // rules hold them.
        if (std::find(state.asks.begin(), state.asks.end(), ask) == state.asks.end())
          state.asks.push_back(ask);
      }
}

MatchVerdict judge_by_match(const Verdict& verdict, MessageFields& message, const Reader& in,
                            const MatchTable& match, MatchScratch& scratch) {
  // Both lists are for one message only; what the last one left must not show up in this one's
  // result.
  scratch.audits.clear();
  scratch.counts.clear();
  MatchVerdict by_match;
  const bool asked = asks_match(verdict, message, match);
  if (asked) by_match = judge_match(message, in, match, scratch);
  if (scratch.floods && message.area_tag[0]) {
    // Every echomail message arrives, whichever file decided it.
    if (!asked && !scratch.arrival_given) match_arrival(message, in, match, scratch);
    // The arrival comes from the judging just done, from a caller that set arrival_given, or from
    // match_arrival.
    flood_arrive(*scratch.floods, scratch.arrival);
  }
  // A given arrival is good for one message. Left set, the flag would have the next unasked
  // message counted with old data.
  scratch.arrival_given = false;
  return by_match;
}

Judgement judge_by_both(MessageFields& message, const Reader& in, const RuleTable& rules,
                        const MatchTable& match, MatchScratch& scratch) {
  Judgement j{judge_message(message, rules), {}};
  j.by_match = judge_by_match(j.verdict, message, in, match, scratch);
  // The match file can only turn keep off; a message that the rule file killed stays killed.
  if (j.by_match.kill) j.verdict.keep = false;
  return j;
}
