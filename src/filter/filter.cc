#include "filter/filter.h"

#include <memory>
#include <string>

#include "fail/fail.h"
#include "filter/judge_ahead.h"
#include "filter/report.h"
#include "packet/packet.h"
#include "program/program.h"
#include "program/time_stamp.h"

FilterCounts filter_messages(Reader& in, Writer& out, const char* shown,
                             const std::function<os::Handle()>& open_quarantine,
                             const FilterRules& by) {
  const RuleTable& rules = by.rules;
  const MatchTable& match = by.match;
  MatchScratch& scratch = by.scratch;
  FilterCounts counts;
  in.before_refill = &out;
  in.name = shown;
  PacketHeader header = copy_packet_header(in, out);
  print(processing_line(make_time_stamp(), shown, packet_date(header)));

  MessageFields& message = message_record();

  // The quarantine packet, made at the first kill: a run that kills nothing
  // leaves none. Its writer points into the input as the new packet's does.
  std::unique_ptr<unsigned char[]> quarantine_buffer;
  Writer quarantine{};
  auto start_quarantine = [&] {
    quarantine_buffer.reset(new unsigned char[kStreamBuffer]);
    quarantine = make_writer(open_quarantine(), quarantine_buffer.get(), kStreamBuffer);
    quarantine.label = "quarantine-write";
    in.before_refill_too = &quarantine;
    put_packet_header(quarantine, header, "quarantine-write");
  };

  // Stopped on every way out, a failure's included: the thread reads the
  // same input and the rules that the caller frees after a failure.
  struct Ahead {
    JudgeAhead* thread;
    ~Ahead() { stop_judging_ahead(thread); }
  } ahead{start_judging_ahead(in, rules, match, scratch.floods)};
  while (read_message(in, message)) {
    ++counts.messages;
    const Judgement judged = judge_next(ahead.thread, message, in, rules, match, scratch);
    const Verdict& verdict = judged.verdict;
    const MatchVerdict& by_match = judged.by_match;
    for (uint32_t rule : scratch.audits)
      print(audit_line(make_time_stamp(), message, rule, match.rules[rule - 1].reason));
    if (verdict.keep) {
      write_message(out, in, message);
      continue;
    }
    if (by_match.kill && by_match.held_until)
      print(match_killed_line(make_time_stamp(), message, by_match.rule_number,
                              held_text(by_match.held_until)));
    else if (by_match.kill)
      print(match_killed_line(make_time_stamp(), message, by_match.rule_number,
                              match.rules[by_match.rule_number - 1].reason));
    else
      print(killed_line(make_time_stamp(), message, verdict.rule_number));
    ++counts.killed;
    if (open_quarantine) {
      if (!quarantine_buffer) start_quarantine();
      write_message(quarantine, in, message);
    } else {
      skip_message(in, message);
    }
  }

  stop_judging_ahead(ahead.thread);
  ahead.thread = nullptr;
  release_reader(in);
  in.before_refill = nullptr;
  in.before_refill_too = nullptr;
  write_packet_end(out);
  flush(out, "pkt-end-write");
  if (quarantine_buffer) {
    write_packet_end(quarantine);
    flush(quarantine, "quarantine-write");
  }
  return counts;
}

void require_same_size(os::Handle input, uint64_t before, const std::string& shown) {
  uint64_t now = 0;
  if (!os::file_size(input, now)) fail_errno(shown);
  if (now == before) return;
  fail_message(shown + ": " + (now > before ? "grew" : "shrank") + " from " +
               std::to_string(before) + " to " + std::to_string(now) +
               " bytes while it was read\n");
}
