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

/// Ends the run where the input's size is no longer before: a mailer or
/// tosser still writing the packet, whose later bytes would go with the
/// original.
void require_same_size(os::Handle input, uint64_t before, const std::string& shown);

#endif
