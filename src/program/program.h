// What the programs share, so that a packet passes chaffer exactly when it
// passes chaffer-check, and every program is called, answers --help and
// --version, and speaks to the sysop the same way.
//
// Each function here either completes or ends the run through fail.h.
#ifndef CHAFFER_PROGRAM_PROGRAM_H
#define CHAFFER_PROGRAM_PROGRAM_H

#include <string>

#include "match/match.h"
#include "os/os.h"
#include "packet/packet.h"
#include "rules/rules.h"
#include "state/state.h"

/// dir and name as one path: name alone when dir is ".", and no second
/// separator after a dir that ends in one.
std::string join(const std::string& dir, const std::string& name);

/// Whether s is suffix with something before it.
bool ends_with(const std::string& s, const std::string& suffix);

/// Whether the files a and b hold the same bytes, in same. Each is opened
/// without following a link, and only as a plain file, so that a name in a
/// directory others may write never makes this read elsewhere or wait on a
/// FIFO. False with errno set when either cannot be opened or read; failed,
/// where given, then names which.
bool same_contents(const std::string& a, const std::string& b, bool& same,
                   std::string* failed = nullptr);

/// Whether dir holds a release ticket for the packet at packet_path, whose
/// name in the inbound is name: "NAME.released", a plain file that is the
/// packet byte for byte. chaffer-release writes it so, and such a packet
/// passes unfiltered. A ticket that cannot be read, or a packet that cannot,
/// is none: the run goes on as without one. Touches nothing.
bool matches_release_ticket(const std::string& dir, const std::string& name,
                            const std::string& packet_path);

/// The match file that CHAFFER_MATCH names, read into table (its expired
/// rules marked by today's date); false, with table left empty, where the
/// variable is unset or empty. A bad file ends the run, as a bad rule file
/// does.
bool load_match_file(MatchTable& table);

/// The same for the match file at path, named so in its messages
/// (chaffer-check --match gives it on the command line).
void load_match_file_at(const char* path, const std::string& named, MatchTable& table);

/// Opens the state file of a match file that has a "state" line (and
/// rules): scratch.floods then points at state. A state file that cannot
/// be used is one line on the error stream, and the run goes on without it.
/// With look the file is only read (chaffer-check).
void open_floods(const MatchTable& table, FloodState& state, MatchScratch& scratch,
                 bool look = false);

/// Both files' verdicts on one message: the rule file's, and where it left
/// the message open, the match file's.
struct Judgement {
  Verdict verdict;        ///< keep false where either file kills
  MatchVerdict by_match;  ///< the match rule that decided, if one did
};

/// Whether the match file is asked about a message that the rule file judged
/// so: kept without an N or A rule, and echomail (netmail is never judged).
bool asks_match(const Verdict& verdict, const MessageFields& message, const MatchTable& match);

/// The match file's part of judge_by_both, after the rule file's verdict:
/// the match file's verdict where it is asked, and the message's arrival
/// where it is counted. The audits are left in scratch.audits.
MatchVerdict judge_by_match(const Verdict& verdict, MessageFields& message, const Reader& in,
                            const MatchTable& match, MatchScratch& scratch);

/// Judges the message by the rule file, then, where that kept it without an
/// N or A rule and it has an area tag (netmail is never judged), by the
/// match file; the audit rules that held are left in scratch.audits. Where
/// scratch.floods is set, every echomail message is an arrival in it,
/// whichever file decided. One function for chaffer and chaffer-check, so
/// that both judge (and count) alike.
Judgement judge_by_both(MessageFields& message, const Reader& in, const RuleTable& rules,
                        const MatchTable& match, MatchScratch& scratch);

/// How a program is called, as its manual's SYNOPSIS has it: its own name
/// (for --version, and for a missing argv[0]) and the arguments of each form,
/// a line each ("packet rules\n--rules rules").
struct Usage {
  const char* program;
  const char* forms;
};

/// "Usage: P FORM\n", one line a form under the first, the last one
/// "P --help | --version"; P is argv[0].
std::string usage_text(const Usage& usage, int argc, char** argv);

/// Ends the run with the usage on the error stream.
[[noreturn]] void fail_usage(const Usage& usage, int argc, char** argv);

/// True when the one argument is --help (the usage on standard output, then
/// the program's options, the variables it reads and its manual pages) or
/// --version ("chaffer-check 1.0.0"), printed and checked: the program
/// then ends with status 0. Anything else, even either among others, is
/// left to the program: a packet named --help is "./--help".
bool answered_help(const Usage& usage, int argc, char** argv);

/// Ends the run with the usage when fewer than two arguments are given.
/// Then turns broken pipes and writes over the file size limit into write
/// errors.
void check_arguments(int argc, char** argv, const Usage& usage);

/// What stat says of the packet at path. A name that is not there, or that is
/// no plain file, ends the run before anything is touched.
os::FileInfo require_regular_packet(const char* path);

/// The one message record of a run, with its body buffer, or the end of the
/// run. Static, as its buffer is: both live until the process ends, and a
/// leak checker sees the buffer held.
MessageFields& message_record();

/// A name from outside (a packet's, a bundle's, an archive entry's) as a
/// report or error line may show it: each control byte (below 0x20, and 0x7f)
/// as "\xHH", so that no name can end a line or forge one; every other byte,
/// 8-bit ones included, as it is.
std::string shown_name(const std::string& name);

/// Puts a report line on standard output, unchecked until stdout_written();
/// one that ends without a line end leaves it open for error_line.
void print(const std::string& line);

/// Pushes standard output out; ends the run with "stdout" when what was
/// printed could not be written (a full disk, a closed pipe).
void stdout_written();

#endif
