#include "run/run.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "fail/fail.h"
#include "filter/filter.h"
#include "filter/report.h"
#include "match/match.h"
#include "os/os.h"
#include "packet/packet.h"
#include "program/program.h"
#include "program/time_stamp.h"
#include "rules/rules.h"
#include "run/run_files.h"

namespace {

// The packet's name as its failures show it; static, for the handler below.
std::string g_shown_packet;

// Another process cut the file short while it was mapped: its end came
// where the packet has none. Not the packet's damage, so status 1.
void input_shrank() { fail_errno(g_shown_packet + ": unexpected eof", EIO); }

}  // namespace

int run_chaffer(int argc, char** argv) {
  const int32_t start_tick = tick_now();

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
  if (quarantine_dir &&
      matches_release_ticket(quarantine_dir, os::last_component(packet_path), packet_path)) {
    print(released_line(make_time_stamp(), shown_name(os::last_component(packet_path))));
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
  os::on_lost_mapping(input_shrank);
  std::function<os::Handle()> open_quarantine;
  if (quarantine_dir)
    open_quarantine = [&] { return create_quarantine(files, quarantine_dir, info); };
  const FilterCounts counts = filter_messages(in, out, g_shown_packet.c_str(), open_quarantine,
                                              {rules, match, match_scratch, argv[2]});
  os::on_lost_mapping(nullptr);
  finish_output(files);
  // A mailer or tosser still writing the packet: what it adds now would go
  // with the original, so the original stays.
  require_same_size(input, size_at_start, g_shown_packet);
  os::close(input);

  // The report is out before the original goes, so that a report that could
  // not be written still finds the original to put back: exit status 1 then
  // always means the packet is as it was.
  long seconds = elapsed_seconds(start_tick, tick_now());
  print(summary_line(make_time_stamp(), counts.killed, counts.messages, seconds));
  stdout_written();
  commit(files);
  // Only a committed packet counts: a run that failed before here wrote
  // nothing, one killed after undercounts at worst.
  flood_commit(floods);
  return 0;
}
