#include "run/run.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "os/os.h"
#include "packet/packet.h"
#include "rules/rules.h"
#include "run/fail.h"
#include "run/report.h"

namespace {

// What the run has done on disk, so that a failure can undo it: the original
// goes back under its own path, and nothing of the run is left behind.
struct RunFiles {
  const char* packet_path = nullptr;
  std::string temp_name;
  bool output_created = false;
  os::Handle output = os::kNoHandle;
};
RunFiles g_files;

void put_original_back() {
  if (g_files.output != os::kNoHandle) {
    os::close(g_files.output);
    g_files.output = os::kNoHandle;
  }
  if (g_files.output_created) os::remove(g_files.packet_path);
  if (!os::move_noreplace(g_files.temp_name.c_str(), g_files.packet_path)) {
    int err = errno;
    std::fprintf(stderr, "cannot move %s back to %s: %s\n", g_files.temp_name.c_str(),
                 g_files.packet_path, os::error_text(err));
    std::fflush(stderr);
  }
}

// Another process cut the file short while it was mapped: its end came
// where the packet has none.
void input_shrank() { fail_errno("\nunexpected eof", EIO); }

void print(const std::string& line) { std::fputs(line.c_str(), stdout); }

}  // namespace

std::string choose_temp_name() {
  std::string name = "TAA.AAA";
  for (;;) {
    if (!os::exists(name.c_str())) return name;
    // Count up with the last letter fastest, skipping the dot.
    int i = 6;
    while (i > 0 && name[i] == 'Z') {
      name[i] = 'A';
      i -= (i == 4) ? 2 : 1;
    }
    if (i == 0) return "TZZ.ZZZ";
    ++name[i];
  }
}

os::FileInfo regular_packet(const char* path) {
  os::FileInfo info;
  if (!os::stat_name(path, info)) fail_errno(path);
  // Moving a directory, FIFO, device or link away and writing a plain file in
  // its place would not rewrite a packet; it would break something else.
  if (!info.regular) fail_errno(path, info.directory ? EISDIR : EINVAL);
  return info;
}

int run_chaffer(int argc, char** argv) {
  const int32_t start_tick = tick_now();
  long messages = 0;
  long killed = 0;

  if (argc < 3)
    fail_message(std::string("Usage: ") + (argc > 0 ? argv[0] : "chaffer") + " pktfile cfgfile");
  os::ignore_broken_pipe();

  static RuleTable rules;
  load_rules(argv[2], rules);

  const char* packet_path = argv[1];
  const os::FileInfo info = regular_packet(packet_path);

  g_files.packet_path = packet_path;
  g_files.temp_name = choose_temp_name();
  if (!os::move_noreplace(packet_path, g_files.temp_name.c_str())) fail_errno(packet_path);
  set_fail_undo(put_original_back);

  os::Handle input = os::open_read(g_files.temp_name.c_str());
  if (input == os::kNoHandle) fail_errno(packet_path);
  // Never wider than the original's bits: a packet carries its password.
  os::Handle output = os::create_new(packet_path, info.mode);
  if (output == os::kNoHandle) fail_errno(packet_path);
  g_files.output_created = true;
  g_files.output = output;

  std::unique_ptr<unsigned char[]> in_buffer(new unsigned char[kStreamBuffer]);
  std::unique_ptr<unsigned char[]> out_buffer(new unsigned char[kStreamBuffer]);
  Reader in = make_mapped_reader(input, in_buffer.get(), kStreamBuffer);
  Writer out = make_writer(output, out_buffer.get(), kStreamBuffer);
  in.before_refill = &out;
  os::on_lost_mapping(input_shrank);

  PacketHeader header = copy_packet_header(in, out);
  print(processing_line(make_time_stamp(), packet_path, packet_date(header)));

  static MessageFields message;
  message.msgbuffer = static_cast<char*>(os::allocate(kMsgBufferSize));
  if (!message.msgbuffer) fail_errno("\nalloc(msgbuffer)", ENOMEM);

  while (read_message(in, message)) {
    ++messages;
    Verdict verdict = judge_message(message, rules);
    if (verdict.keep) {
      write_message(out, in, message);
    } else {
      print(killed_line(make_time_stamp(), message, verdict.rule_number));
      ++killed;
      skip_message(in, message);
    }
  }

  release_reader(in);
  os::on_lost_mapping(nullptr);
  os::close(input);
  write_packet_end(out);
  flush(out, "pkt-end-write");
  // The original may only go once the new packet is on the disk: a full disk
  // or a power cut must never cost the only complete copy.
  if (!os::sync(output)) fail_errno("pkt-sync");
  g_files.output = os::kNoHandle;
  if (!os::close(output)) fail_errno("pkt-close");
  if (!os::sync_parent_dir(packet_path)) fail_errno("pkt-dirsync");

  // The report is out before the original goes, so that a report that could
  // not be written still finds the original to put back: exit status 1 then
  // always means the packet is as it was.
  long seconds = elapsed_seconds(start_tick, tick_now());
  print(summary_line(make_time_stamp(), killed, messages, seconds));
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) fail_errno("stdout");
  set_fail_undo(nullptr);
  os::remove(g_files.temp_name.c_str());
  return 0;
}
