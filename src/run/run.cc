#include "run/run.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "fail/fail.h"
#include "match/match.h"
#include "os/os.h"
#include "packet/packet.h"
#include "program/program.h"
#include "program/time_stamp.h"
#include "rules/rules.h"
#include "run/judge_ahead.h"
#include "run/report.h"
#include "run/run_files.h"

namespace {

// The packet's name as its failures show it; static, for the handler below.
std::string g_shown_packet;

// Another process cut the file short while it was mapped: its end came
// where the packet has none. Not the packet's damage, so status 1.
void input_shrank() { fail_errno(g_shown_packet + ": unexpected eof", EIO); }

void same_size(os::Handle input, uint64_t before) {
  uint64_t now = 0;
  if (!os::file_size(input, now)) fail_errno(g_shown_packet);
  if (now == before) return;
  fail_message(g_shown_packet + ": " + (now > before ? "grew" : "shrank") + " from " +
               std::to_string(before) + " to " + std::to_string(now) +
               " bytes while it was read\n");
}

}  // namespace

int run_chaffer(int argc, char** argv) {
  const int32_t start_tick = tick_now();
  long messages = 0;
  long killed = 0;

  static constexpr Usage kUsage{"chaffer", "packet rules"};
  if (answered_help(kUsage, argc, argv)) return 0;
  check_arguments(argc, argv, kUsage);
  RunFiles files;
  watch_interrupts(files);
  RuleTable rules;
  load_rules(argv[2], rules);
  MatchTable match;
  load_match_file(match);
  MatchScratch match_scratch;
  FloodState floods;
  open_floods(match, floods, match_scratch);

  const char* packet_path = argv[1];
  g_shown_packet = shown_name(packet_path);
  // Opt in: unset or empty, the run is what it always was.
  const char* quarantine_dir = std::getenv("CHAFFER_QUARANTINE");
  if (quarantine_dir && !*quarantine_dir) quarantine_dir = nullptr;
  if (quarantine_dir) require_quarantine_dir(quarantine_dir, packet_path);
  const os::FileInfo info = require_regular_packet(packet_path);

  // A packet that chaffer-release put back into the inbound passes as it is:
  // its messages were killed once already, and the sysop gave them back.
  if (quarantine_dir && matches_release_ticket(quarantine_dir, packet_path)) {
    // Appended piece by piece: MinGW's g++ 12 at -O3 takes "\n" + string for
    // an overlapping copy (a false -Wrestrict).
    std::string line = "\n";
    line += make_time_stamp().text;
    line += " CHAFFER Released ";
    line += shown_name(os::last_component(packet_path));
    line += ": passed unfiltered, as chaffer-release wrote it";
    print(line);
    stdout_written();
    return 0;
  }

  // Never wider than the original's bits: a packet carries its password.
  os::Handle output = move_original_aside(files, packet_path, info);
  os::Handle input = os::open_read_nofollow(files.temp_name.c_str());
  if (input == os::kNoHandle) fail_errno(g_shown_packet);
  uint64_t size_at_start = 0;
  if (!os::file_size(input, size_at_start)) fail_errno(g_shown_packet);

  std::unique_ptr<unsigned char[]> in_buffer(new unsigned char[kStreamBuffer]);
  std::unique_ptr<unsigned char[]> out_buffer(new unsigned char[kStreamBuffer]);
  Reader in = make_mapped_reader(input, in_buffer.get(), kStreamBuffer);
  Writer out = make_writer(output, out_buffer.get(), kStreamBuffer);
  in.before_refill = &out;
  in.name = g_shown_packet.c_str();
  os::on_lost_mapping(input_shrank);

  PacketHeader header = copy_packet_header(in, out);
  print(processing_line(make_time_stamp(), g_shown_packet.c_str(), packet_date(header)));

  MessageFields& message = message_record();

  // The quarantine packet, made at the first kill: a run that kills nothing
  // leaves none. Its writer points into the input as the new packet's does.
  std::unique_ptr<unsigned char[]> quarantine_buffer;
  Writer quarantine;
  auto open_quarantine = [&] {
    quarantine_buffer.reset(new unsigned char[kStreamBuffer]);
    quarantine = make_writer(create_quarantine(files, quarantine_dir, info),
                             quarantine_buffer.get(), kStreamBuffer);
    quarantine.label = "quarantine-write";
    in.before_refill_too = &quarantine;
    put_packet_header(quarantine, header, "quarantine-write");
  };

  JudgeAhead* ahead = start_judging_ahead(in, rules, match, match_scratch.floods);
  while (read_message(in, message)) {
    ++messages;
    const Judgement judged = judge_next(ahead, message, in, rules, match, match_scratch);
    const Verdict& verdict = judged.verdict;
    const MatchVerdict& by_match = judged.by_match;
    for (uint32_t rule : match_scratch.audits)
      print(audit_line(make_time_stamp(), message, rule, match.rules[rule - 1].reason));
    if (verdict.keep) {
      write_message(out, in, message);
    } else {
      if (by_match.kill && by_match.held_until)
        print(match_killed_line(make_time_stamp(), message, by_match.rule_number,
                                held_text(by_match.held_until)));
      else if (by_match.kill)
        print(match_killed_line(make_time_stamp(), message, by_match.rule_number,
                                match.rules[by_match.rule_number - 1].reason));
      else
        print(killed_line(make_time_stamp(), message, verdict.rule_number));
      ++killed;
      if (quarantine_dir) {
        if (!quarantine_buffer) open_quarantine();
        write_message(quarantine, in, message);
      } else {
        skip_message(in, message);
      }
    }
  }

  stop_judging_ahead(ahead);
  release_reader(in);
  os::on_lost_mapping(nullptr);
  write_packet_end(out);
  flush(out, "pkt-end-write");
  if (quarantine_buffer) {
    write_packet_end(quarantine);
    flush(quarantine, "quarantine-write");
  }
  finish_output(files);
  // A mailer or tosser still writing the packet: what it adds now would go
  // with the original, so the original stays.
  same_size(input, size_at_start);
  os::close(input);

  // The report is out before the original goes, so that a report that could
  // not be written still finds the original to put back: exit status 1 then
  // always means the packet is as it was.
  long seconds = elapsed_seconds(start_tick, tick_now());
  print(summary_line(make_time_stamp(), killed, messages, seconds));
  stdout_written();
  commit(files);
  // Only a committed packet counts: a run that failed before here wrote
  // nothing, one killed after undercounts at worst.
  flood_commit(floods);
  return 0;
}
