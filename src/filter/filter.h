// The rewrite of one packet's messages, for chaffer and for chaffer-inbound's
// round alike: the same loop, the same verdicts and the same report lines,
// whichever program owns the files around it.
//
// Where the packet comes from, where the new one and the quarantine packet go
// and how they are made durable is the caller's: chaffer rewrites in place
// (run/run_files.h), a round moves the result into its toss directory. Every
// failure goes through fail.h: it ends chaffer's process, and a round catches
// it with run_recoverable and goes on with the next packet.
#ifndef CHAFFER_FILTER_FILTER_H
#define CHAFFER_FILTER_FILTER_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "match/match.h"
#include "os/os.h"
#include "rules/rules.h"
#include "stream/stream.h"

/// What the rules judge by: both files, and the match file's scratch (with
/// its state file, where it counts). All outlive the call.
struct FilterRules {
  const RuleTable& rules;
  const MatchTable& match;
  MatchScratch& scratch;
  /// The rule file as the kill records in the quarantine name it; empty
  /// where the caller does not say (the record then names no file).
  std::string_view rules_file{};
};

struct FilterCounts {
  long messages = 0;
  long killed = 0;
};

/// Copies the packet header and every message that the rules keep from in
/// to out, printing the processing line (shown is the packet's name as the
/// report gives it), an audit line for each audit rule that holds and a
/// killed line for each kill. A killed message goes into the quarantine
/// packet that open_quarantine makes at the first kill (a handle to a new,
/// empty file), or is skipped where open_quarantine is empty. Ends with the
/// two bytes that end a packet in both, and both flushed; the input reader
/// is released. The match file judges ahead in a thread where
/// start_judging_ahead will (a mapped reader of a large packet).
FilterCounts filter_messages(Reader& in, Writer& out, const char* shown,
                             const std::function<os::Handle()>& open_quarantine,
                             const FilterRules& by);

/// Why a message is in the quarantine: a line that its copy there carries,
/// a kludge of its own, so that the quarantine says which rule killed what
/// and when long after the log has gone:
///
///   ^ACHAFFER-KILLED: 2027-01-04T15:30:33Z m4 line 12 "FILE" "TEXT" "REASON"<CR>
///
/// WHEN in UTC; RULE as the kill line and chaffer-check --stats name it (3
/// for the rule file, m4 for the match file); the rule's line in FILE, the
/// rule's TEXT and REASON (empty for a rule of the rule file; for a held
/// origin, the hold's "held until ..." after the reason). The three texts
/// are quoted as chaffer-check quotes, '"' and '\' escaped and each control
/// byte as \xHH, so that the line holds no CR, NUL or ^A of its own, and each
/// is cut to kKillRecordFieldCap bytes so that the line always lies in a
/// body's first chunk. It stands right after the AREA line (where that has
/// no CR, at the end of a body that is nothing else), so that the area tag
/// still reads as the first line, and at the start of any other body.
/// chaffer-release takes it out again: released mail is the message as it
/// came, byte for byte.
struct KillRecord {
  std::string when;  ///< "2027-01-04T15:30:33Z"
  std::string rule;  ///< "3", "m4"
  unsigned line = 0;
  std::string file, text, reason;
};

constexpr std::string_view kKillRecordTag =
    "\x01"
    "CHAFFER-KILLED: ";
constexpr std::size_t kKillRecordFieldCap = 8000;

/// Appends text quoted as a record's texts are (and as chaffer-check quotes a
/// name): between '"', with '"' and '\\' escaped and control bytes as \\xHH.
void append_record_text(std::string& out, std::string_view text);

/// The record as its line, CR included.
std::string kill_record_line(const KillRecord& record);

/// Where the record of a message whose body's first chunk is given goes:
/// after the AREA line's CR; at the body's end for a body (whole in the
/// chunk) of an AREA line alone; else at 0.
std::size_t kill_record_place(const char* chunk, std::size_t size, bool whole);

/// Finds the record in a body's first chunk: its offset and length (CR
/// included), where kill_record_place puts it; false where there is none
/// (a quarantine packet of an earlier version, or an ordinary packet).
bool find_kill_record(const char* chunk, std::size_t size, std::size_t& at, std::size_t& length);

/// Reads a record's line (as find_kill_record finds it) back; false for a
/// line that is no record of this shape.
bool parse_kill_record(std::string_view line, KillRecord& record);

/// Writes the current message whole, as write_message does, with the drop
/// bytes of its body from offset at replaced by add (at + drop within the
/// first chunk), reading the rest of the body as it goes, in fixed memory.
void write_message_changed(Writer& out, Reader& in, MessageFields& message, std::size_t at,
                           std::string_view add, std::size_t drop);

/// Bytes that the kill records add to the quarantine packet (or a part of
/// one) at path, counted from every record's tag to its CR (or the file's
/// end): what a rewrite into the quarantine writes beyond the original's
/// bytes. A tag that a message brought along counts too, which can only make
/// the quarantine packet look smaller than it is. False with errno set where
/// the file cannot be read.
bool kill_record_bytes(const std::string& path, uint64_t& bytes);

/// Ends the run where the input's size is no longer before: a mailer or
/// tosser still writing the packet, whose later bytes would go with the
/// original.
void require_same_size(os::Handle input, uint64_t before, const std::string& shown);

#endif
