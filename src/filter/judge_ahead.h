// The match file's verdicts, made in a thread of their own ahead of the run.
//
// A run spends its time in the system, mapping the packet and writing the
// new one; judging by the match file is work for the processor, as much
// again for a large file. Done ahead by a second thread, over the same
// packet read a second time from the page cache, it costs the run about
// nothing where the machine has a second core. The thread only reads and
// judges: it writes nothing and never ends the run. Where
// it cannot judge a message (a damaged packet, a failed read, a pattern
// that gives up) it stops, and the run judges from that message on itself,
// so that the failure is met and told where it always was.
//
// While the thread runs it is the only one that judges by the match table
// and counts in the state file: the run asks judge_next, which judges in
// this thread only once the other has ended. A match file that counts has
// every echomail message taken in by the thread, in the packet's order, so
// that the counts are the ones the run would make. No thread here prints:
// what the judging of a message says (a state file that fails) goes with
// its verdict, and the run prints it as it takes the verdict, where it
// would have said it judging alone. In a large packet,
// more threads read the arrivals and look up their counts in the file ahead
// of that thread, which then only counts within the run.
#ifndef CHAFFER_FILTER_JUDGE_AHEAD_H
#define CHAFFER_FILTER_JUDGE_AHEAD_H

#include "program/program.h"
#include "stream/stream.h"

struct JudgeAhead;

/// Starts judging the packet that the run's reader maps, from its first
/// byte (the packet header), where the system has threads, the match file
/// has rules and the packet is not small (256 KiB); null otherwise (a
/// reader through read() included), and
/// where no thread could be started: judge_next then judges as the run
/// goes. floods is the run's state file where it counts (null where it
/// does not); rules, match and floods must outlive the thread.
JudgeAhead* start_judging_ahead(const Reader& in, const RuleTable& rules, const MatchTable& match,
                                FloodState* floods);

/// judge_by_both for the run's next message (they come in the order of the
/// packet), the match file's verdict and audits taken from the thread where
/// it has judged the message.
Judgement judge_next(JudgeAhead* ahead, MessageFields& message, const Reader& in,
                     const RuleTable& rules, const MatchTable& match, MatchScratch& scratch);

/// Stops the thread, waits for it and frees it; null does nothing. What it
/// said for messages the run did not come to is printed then, once. A run
/// that ends in failure stops it on its way out, and prints nothing more.
void stop_judging_ahead(JudgeAhead* ahead);

#endif
