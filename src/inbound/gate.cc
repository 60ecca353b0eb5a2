// The round through a toss directory: chaffer-inbound as the one gate between
// the mailer's inbound and the tosser's.
//
// Each loose packet and each bundle is first taken out of the inbound by a
// move into the work directory ("ID-NAME", NAME its own), so that nothing the
// mailer delivers meanwhile is mixed up with it, and what arrives during the
// round is simply there for the next pass. It is filtered in this process, by
// the code that chaffer runs: a loose packet from its file, a bundle's
// packets as they are read out of it (in memory, or spilled to "ID.N.in" when
// large), each into "ID.N.new", its kills into "Q.OWNER-ID-N.filtering" in
// the quarantine. A batch of claims is then handed over:
//
//   1. every new file, and the inbound without the claims, brought to the disk;
//   2. the batch's record "R.done" written and brought to the disk: from here
//      on the filtering of each claim it names stands;
//   3. the quarantine packets take their final names, the new packets go into
//      the toss directory under fresh names, the originals are deleted (or a
//      bundle held);
//   4. that brought to the disk, and the record deleted.
//
// Whatever stops the round, the next one goes on from the names: a claim that
// a record names is finished as in 3 (every step of it is done at most once,
// each being a move or a removal of a name that is then gone), and any other
// claim is filtered again from its original, its new files and quarantine
// packets deleted. So every message is at each moment in exactly one of the
// original and what it was filtered into.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "fail/fail.h"
#include "filter/filter.h"
#include "filter/report.h"
#include "inbound/inbound_internal.h"
#include "match/match.h"
#include "os/os.h"
#include "program/program.h"
#include "program/run_names.h"
#include "program/time_stamp.h"
#include "rules/rules.h"
#include "state/state.h"
#include "stream/stream.h"

namespace inbound {

namespace {

constexpr const char* kWorkDir = "work";
constexpr const char* kPacketSuffix = ".pkt";
constexpr const char* kInputSuffix = ".in";
constexpr const char* kRecordSuffix = ".done";
constexpr const char* kRecordPartSuffix = ".record";
// How often a round looks at the inbound again for what arrived while it
// filtered; a mailer that never stops delivering must not keep it from the
// tosser for ever.
constexpr int kMaxPasses = 10;
// How many packets, and how many bytes of them, are handed over together:
// enough that a sync stands for many files, few enough that a round's memory
// stays flat and the tosser gets mail before the whole round is done.
constexpr std::size_t kBatchPackets = 256;
constexpr uint64_t kBatchBytes = 64ull << 20;
// A bundle's packet up to this size is filtered from memory, a larger one
// from a file of its own: the round's memory stays bounded.
constexpr std::size_t kInMemory = 4u << 20;
constexpr int kQuarantineTries = 1000;

// One packet that a claim was filtered into, to be handed over.
struct Output {
  std::string file;     ///< in the work directory: "ID.N.new", or the original itself
  std::string shown;    ///< its name as the report gives it
  std::string partial;  ///< its quarantine packet under the round's name, "" without one
  std::string final;    ///< the name that the quarantine packet is to have
  std::string after;    ///< a note for the sysop once it is handed over, the target after it
};

// What a claim's original becomes once its outputs are handed over:
// deleted, held, passed whole (-u), or handed over itself as a packet that
// goes on as it came (damaged, or released).
enum class Then { remove, hold, pass, give };

struct Claim {
  std::string id;        ///< eight hex digits
  std::string original;  ///< "ID-NAME" in the work directory
  std::string shown;     ///< its name in the inbound
  Then then = Then::remove;
  std::string after;  ///< with give: a note for the sysop once it is handed over
  std::vector<Output> outputs;
  uint64_t bytes = 0;
};

struct Round {
  Inbound& in;
  const RuleTable& rules;
  const MatchTable& match;
  MatchScratch scratch;
  FloodState floods;
  std::string work;                   ///< the work directory
  std::string owner;                  ///< what ties a quarantine packet to this work directory
  bool one_sync = false;              ///< a sync of the file system stands for a sync of each file
  bool quarantine_elsewhere = false;  ///< on another file system than the work directory
  std::vector<Claim> batch;           ///< filtered and waiting to be handed over
  uint64_t batch_bytes = 0;
  FloodMark batch_mark;  ///< the counts since the last batch that was handed over
  uint32_t next_id = 0;
  Round(Inbound& inbound, const RuleTable& rule_table, const MatchTable& match_table)
      : in(inbound), rules(rule_table), match(match_table) {}
};

std::string work_path(const Round& r, const std::string& name) { return join(r.work, name); }

std::string hex(uint64_t n) {
  char text[24];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(n));
  return text;
}

std::string output_name(const std::string& id, std::size_t n) {
  return id + "." + std::to_string(n) + kClaimNewSuffix;
}

// The quarantine packet's tie to its packet: this work directory (two
// inbounds may share a quarantine), the claim's ID and the packet's place in
// it.
std::string owner_of(const Round& r, const std::string& id, std::size_t n) {
  return r.owner + "-" + id + "-" + std::to_string(n);
}

// Brings what the round did in these directories to the disk: with one sync
// of the whole file system where there is such a call (the quarantine's
// too, when it lies on another), else each directory's entries (the files'
// own data were synced as they were written).
bool durable(const Round& r, std::initializer_list<const std::string*> dirs) {
  if (r.one_sync) {
    if (!os::sync_file_system(r.work.c_str())) return false;
    for (const std::string* dir : dirs)
      if (dir == &r.in.quarantine && !dir->empty() && r.quarantine_elsewhere &&
          !os::sync_file_system(dir->c_str()))
        return false;
    return true;
  }
  for (const std::string* dir : dirs)
    if (!dir->empty() && !os::sync_parent_dir(join(*dir, ".").c_str())) return false;
  return true;
}

void remove_said(Round& r, const std::string& path) {
  if (!os::remove(path.c_str()) && errno != ENOENT)
    trouble(r.in, error_of("cannot remove " + path, errno));
}

// The claim of ID for the file of the inbound called name: "ID-NAME", so
// that a round that filters it again after a stop still knows its name, and
// what it is. A name too long for that keeps only its ending, which tells a
// packet from a bundle.
std::string claim_name(const std::string& id, const std::string& name, bool whole) {
  return id + "-" + (whole || name.size() < 5 ? name : "x" + name.substr(name.size() - 4));
}

// The ID and the name in the inbound of a claim's name in the work
// directory; false for any other name.
bool split_claim_name(const std::string& file, std::string& id, std::string& name) {
  if (file.size() <= 9 || file[8] != '-' || file.find_first_not_of("0123456789abcdef") < 8)
    return false;
  id = file.substr(0, 8);
  name = file.substr(9);
  return true;
}

// Moves a file of the inbound into the work directory under the next ID
// that is free; false where it is gone meanwhile or cannot be moved (trouble
// said why).
bool claim(Round& r, const std::string& path, const std::string& name, Claim& c) {
  bool whole = true;
  for (int tries = 0; tries < 65536; ++tries) {
    const std::string id = hex(0x10000000u | (r.next_id++ & 0x0fffffffu));
    const std::string file = claim_name(id, name, whole);
    if (os::move_noreplace(path.c_str(), work_path(r, file).c_str())) {
      c.id = id;
      c.original = file;
      c.shown = name;
      return true;
    }
    if (errno == EEXIST) continue;
    if (errno == ENAMETOOLONG && whole) {
      whole = false;
      continue;
    }
    if (errno != ENOENT)
      trouble(r.in, shown_name(error_of("cannot move " + path + " to " + r.work, errno)));
    return false;
  }
  trouble(r.in, "no free name in " + r.work);
  return false;
}

// Makes the quarantine packet for the output under its round's name, for the
// first final name that no file has.
os::Handle create_quarantine(Round& r, Output& out, const std::string& owner, unsigned mode) {
  const os::LocalTime now = os::utc_time();
  for (int attempt = 1;; ++attempt) {
    const std::string final =
        join(r.in.quarantine, quarantine_file_name(now, out.shown.c_str(), attempt));
    const std::string partial = gate_quarantine_name(final, owner);
    const os::NameState state = os::name_state(final.c_str());
    if (state == os::NameState::unknown) fail_errno(final);
    int err = EEXIST;
    if (state == os::NameState::free) {
      os::Handle made = os::create_new(partial.c_str(), mode);
      err = errno;
      if (made != os::kNoHandle) {
        out.partial = partial;
        out.final = final;
        return made;
      }
    }
    if (err == EEXIST && attempt < kQuarantineTries) continue;
    fail_errno(state == os::NameState::free ? partial : final, err);
  }
}

// Writes bytes as they are into a new file: a packet that goes on unfiltered.
void write_whole(const std::string& path, const std::string& bytes, const os::FileInfo& info,
                 bool sync) {
  os::OwnedHandle out(os::create_new(path.c_str(), info.mode));
  if (out.h == os::kNoHandle) fail_errno(path);
  if (!os::copy_owner(out.h, info)) fail_errno(path);
  if (!os::write_all(out.h, bytes.data(), bytes.size())) fail_errno(path);
  if (sync && !os::sync(out.h)) fail_errno(path);
  if (!os::close_taken(out.h)) fail_errno(path);
}

// Where a packet comes from: its file, or its bytes in memory (a bundle's).
struct Source {
  std::string path;                    ///< the file; or, with bytes set,
  const std::string* bytes = nullptr;  ///< the packet's bytes
  os::FileInfo info;                   ///< whose mode and owner the new files take
};

// Whether the quarantine holds a release ticket for the packet: its name
// with ".released", byte for byte the packet. Not followed if a link: the
// quarantine directory may be others' to write.
bool released(const Round& r, const std::string& name, const Source& from) {
  if (r.in.quarantine.empty()) return false;
  if (!from.bytes) return matches_release_ticket(r.in.quarantine, name, from.path);
  const std::string ticket = join(r.in.quarantine, ticket_name(name));
  os::OwnedHandle h(os::open_read_nofollow(ticket.c_str()));
  uint64_t size = 0;
  if (h.h == os::kNoHandle || !os::file_size(h.h, size) || size != from.bytes->size()) return false;
  std::string bytes(from.bytes->size(), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const long n = os::read(h.h, bytes.data() + got, bytes.size() - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return bytes == *from.bytes;
}

// What became of one packet.
enum class Filtered { done, failed, damaged };

// Filters one packet of a claim into "ID.N.new" with the code that chaffer
// runs, and its kills into a quarantine packet; a failure is handed back
// here, said on the error stream as chaffer says it, rather than ending the
// round. A packet that chaffer would pass as it is (released, or damaged)
// goes on as it came: a file as itself, bytes in a new file.
Filtered filter_one(Round& r, const Claim& c, std::size_t n, const Source& from, Output& out) {
  const std::string output_path = work_path(r, output_name(c.id, n));
  out.file = output_name(c.id, n);
  os::OwnedHandle input, output, quarantine;
  int status = 0;
  bool made_output = false, as_it_came = false;
  const FloodMark mark = flood_mark(r.floods);
  const std::string failure = run_recoverable(
      [&] {
        os::FileInfo info = from.info;
        uint64_t size_at_start = 0;
        const std::string shown = shown_name(out.shown);
        if (!from.bytes) {
          input.h = os::open_read_nofollow(from.path.c_str());
          if (input.h == os::kNoHandle) fail_errno(shown);
          if (!os::stat_handle(input.h, info) || !os::file_size(input.h, size_at_start))
            fail_errno(shown);
        }
        if (released(r, out.shown, from)) {
          print(released_line(make_time_stamp(), shown));
          stdout_written();
          as_it_came = true;
          return;
        }
        // Never wider than the original's bits: a packet carries its password.
        output.h = os::create_new(output_path.c_str(), info.mode);
        if (output.h == os::kNoHandle) fail_errno(output_path);
        made_output = true;
        if (!os::copy_owner(output.h, info)) fail_errno(output_path);
        std::unique_ptr<unsigned char[]> in_buffer(from.bytes ? nullptr
                                                              : new unsigned char[kStreamBuffer]);
        std::unique_ptr<unsigned char[]> out_buffer(new unsigned char[kStreamBuffer]);
        // Read, never mapped: a mapping that the file's end is cut from
        // under ends the process from a signal handler, and the round must
        // go on with its other packets.
        Reader in = from.bytes ? memory_reader(from.bytes->data(), from.bytes->size())
                               : make_reader(input.h, in_buffer.get(), kStreamBuffer);
        Writer writer = make_writer(output.h, out_buffer.get(), kStreamBuffer);
        std::function<os::Handle()> open_quarantine;
        if (!r.in.quarantine.empty())
          open_quarantine = [&] {
            quarantine.h = create_quarantine(r, out, owner_of(r, c.id, n), info.mode);
            if (!os::copy_owner(quarantine.h, info)) fail_errno(out.partial);
            return quarantine.h;
          };
        const int32_t start_tick = tick_now();
        const FilterCounts counts = filter_messages(in, writer, shown.c_str(), open_quarantine,
                                                    {r.rules, r.match, r.scratch, r.in.rules});
        if (!r.one_sync && !os::sync(output.h)) fail_errno("pkt-sync");
        if (!os::close_taken(output.h)) fail_errno("pkt-close");
        if (quarantine.h != os::kNoHandle) {
          if (!r.one_sync && !os::sync(quarantine.h)) fail_errno("quarantine-sync");
          if (!os::close_taken(quarantine.h)) fail_errno("quarantine-close");
        }
        if (!from.bytes) require_same_size(input.h, size_at_start, shown);
        print(summary_line(make_time_stamp(), counts.killed, counts.messages,
                           elapsed_seconds(start_tick, tick_now())));
        stdout_written();
        r.in.killed += counts.killed;
      },
      &status);
  if (failure.empty() && !as_it_came) {
    ++r.in.packets;
    return Filtered::done;
  }
  if (!failure.empty()) {
    error_line(failure);
    // A packet that is not filtered counts as in a run of its own that
    // failed: not at all.
    flood_take_back(r.floods, mark);
    os::close_taken(output.h);
    os::close_taken(quarantine.h);
    if (made_output) remove_said(r, output_path);
    if (!out.partial.empty()) remove_said(r, out.partial);
    out.partial.clear();
    if (status != kStatusDamaged) return Filtered::failed;
  }
  // As it came: its file itself, or its bytes.
  if (!from.bytes) {
    out.file = os::last_component(from.path.c_str());
  } else {
    const std::string err =
        run_recoverable([&] { write_whole(output_path, *from.bytes, from.info, !r.one_sync); });
    if (!err.empty()) {
      error_line(err);
      remove_said(r, output_path);
      return Filtered::failed;
    }
  }
  if (status == kStatusDamaged)
    out.after =
        shown_name(out.shown) + " is damaged (see above) and goes to the tosser as it came, as ";
  // Passed on as it came (released, or damaged): a packet of the round too.
  ++r.in.packets;
  return status == kStatusDamaged ? Filtered::damaged : Filtered::done;
}

// Forgets what a claim was filtered into: its new files and quarantine
// packets go, and the original stays in the work directory for the next
// round.
void drop_outputs(Round& r, Claim& c) {
  for (const Output& out : c.outputs) {
    if (out.file != c.original) remove_said(r, work_path(r, out.file));
    if (!out.partial.empty()) remove_said(r, out.partial);
  }
  c.outputs.clear();
}

void could_not_filter(Round& r, const Claim& c) {
  trouble(r.in, shown_name(c.shown) + ": could not be filtered (see above); it stays in " +
                    work_path(r, c.original) + " for the next round, and nothing of it is tossed");
}

void commit_batch(Round& r);

void add_to_batch(Round& r, Claim c) {
  r.batch_bytes += c.bytes;
  r.batch.push_back(std::move(c));
  if (r.batch.size() >= kBatchPackets || r.batch_bytes >= kBatchBytes) commit_batch(r);
}

void filter_packet(Round& r, Claim c) {
  Source from;
  from.path = work_path(r, c.original);
  Output out;
  out.shown = c.shown;
  if (filter_one(r, c, 0, from, out) == Filtered::failed) return could_not_filter(r, c);
  if (!os::stat_name(from.path.c_str(), from.info)) from.info.size = 0;
  c.bytes = from.info.size;
  // As it came: the record must say that the original itself goes on.
  if (out.file == c.original) {
    c.then = Then::give;
    c.after = out.after;
  } else {
    c.outputs.push_back(std::move(out));
  }
  add_to_batch(r, std::move(c));
}

// A bundle's packets as they are read out of it, each filtered at its end.
struct BundleSink : PacketSink {
  Round& r;
  Claim& c;
  const os::FileInfo& info;
  std::string bytes;
  os::OwnedHandle spill;  ///< where the packet's bytes go once they are too many for memory
  std::string spill_path;
  std::string name;
  bool failed = false;
  BundleSink(Round& round, Claim& claim, const os::FileInfo& bundle)
      : r(round), c(claim), info(bundle) {}

  bool begin(const std::string& entry, Unpacked&) override {
    name = entry;
    bytes.clear();
    spill_path.clear();
    return true;
  }
  bool write(const char* data, std::size_t size, Unpacked& error) override {
    if (spill.h == os::kNoHandle && bytes.size() + size <= kInMemory) {
      bytes.append(data, size);
      return true;
    }
    if (spill.h == os::kNoHandle) {
      spill_path = work_path(r, c.id + "." + std::to_string(c.outputs.size()) + kInputSuffix);
      spill.h = os::create_new(spill_path.c_str(), 0600);
      if (spill.h == os::kNoHandle || !os::write_all(spill.h, bytes.data(), bytes.size()))
        return fail(error, spill_path);
      bytes.clear();
    }
    return os::write_all(spill.h, data, size) || fail(error, spill_path);
  }
  bool end(Unpacked& error) override {
    Source from;
    from.info = info;
    if (spill.h != os::kNoHandle) {
      if (!os::close_taken(spill.h)) return fail(error, spill_path);
      from.path = spill_path;
    } else {
      from.bytes = &bytes;
    }
    Output out;
    out.shown = name;
    const std::size_t n = c.outputs.size();
    const Filtered done = filter_one(r, c, n, from, out);
    // A spilled packet that goes on as it came goes under the name of a new
    // packet, as every packet of a bundle does.
    bool spill_moved = false;
    if (done != Filtered::failed && !spill_path.empty() &&
        out.file == os::last_component(spill_path.c_str())) {
      out.file = output_name(c.id, n);
      spill_moved = os::move_replace(spill_path.c_str(), work_path(r, out.file).c_str());
      if (!spill_moved) {
        note(error_of("cannot move " + spill_path, errno));
        out.file.clear();
      }
    }
    if (!spill_path.empty() && !spill_moved) remove_said(r, spill_path);
    if (done == Filtered::failed || out.file.empty()) {
      failed = true;
      error.kind = Unpacked::failed;
      return false;
    }
    c.bytes += from.bytes ? from.bytes->size() : 0;
    c.outputs.push_back(std::move(out));
    return true;
  }
  bool fail(Unpacked& error, const std::string& path) {
    error.kind = Unpacked::failed;
    error.detail = error_of(path, errno);
    return false;
  }
};

// Reads the claimed bundle and filters each of its packets; then the claim
// goes into the batch, with the bundle to be deleted, held or passed on.
void filter_bundle(Round& r, Claim c) {
  const std::string path = work_path(r, c.original);
  os::FileInfo info;
  if (!os::stat_name(path.c_str(), info)) {
    trouble(r.in, error_of(path, errno));
    return;
  }
  // With -u a bundle that cannot be passed whole goes on as it came: read
  // once without filtering, so that none of its packets is reported as
  // filtered while all of it passes.
  if (r.in.pass_unread) {
    struct Discard : PacketSink {
      bool begin(const std::string&, Unpacked&) override { return true; }
      bool write(const char*, std::size_t, Unpacked&) override { return true; }
      bool end(Unpacked&) override { return true; }
    } discard;
    const Unpacked looked = read_bundle(path, info, r.in.limits, discard);
    if (looked.kind != Unpacked::ok && looked.kind != Unpacked::failed) {
      c.then = Then::pass;
      report(r.in, c.shown, "left for the tosser (" + looked.reason + ")");
      if (!looked.detail.empty()) note(shown_name(c.shown + ": " + looked.detail));
      c.bytes = info.size;
      return add_to_batch(r, std::move(c));
    }
  }
  BundleSink sink(r, c, info);
  Unpacked u = read_bundle(path, info, r.in.limits, sink);
  if (sink.failed || u.kind == Unpacked::failed) {
    if (!u.detail.empty()) note(shown_name(u.detail));
    drop_outputs(r, c);
    return could_not_filter(r, c);
  }
  const bool mixed = u.kind == Unpacked::not_packets && !u.names.empty();
  if (u.kind != Unpacked::ok && !mixed) {
    // Nothing of it goes on filtered: what could not be read is all one.
    drop_outputs(r, c);
    c.then = Then::hold;
    report(r.in, c.shown, "held in " + r.in.held_dir + " (" + u.reason + ")");
    if (!u.detail.empty()) note(shown_name(c.shown + ": " + u.detail));
  } else {
    std::string line = packets(static_cast<int>(c.outputs.size()));
    if (mixed) {
      c.then = Then::hold;
      line += "; held in " + r.in.held_dir + " (" + u.reason + ")";
    }
    report(r.in, c.shown, line);
  }
  c.bytes += info.size;
  add_to_batch(r, std::move(c));
}

// Gives the quarantine packet its final name, never replacing a file: one
// made in the same second for a packet of the same name may have taken it.
bool name_quarantine(Round& r, Output& out) {
  if (out.partial.empty()) return true;
  std::string final = out.final;
  for (int n = 2; n < kQuarantineTries; ++n) {
    if (os::move_noreplace(out.partial.c_str(), final.c_str())) {
      out.partial.clear();
      return true;
    }
    if (errno != EEXIST) break;
    final = out.final.substr(0, out.final.size() - std::strlen(kPacketSuffix)) + "-" +
            std::to_string(n) + kPacketSuffix;
  }
  trouble(r.in, error_of("cannot name the quarantine packet " + out.partial, errno));
  return false;
}

// Moves the original into dir under its own name, or with ".1", ".2", ...
// after it where that is taken, never replacing a file.
bool move_keeping_name(Round& r, const Claim& c, const std::string& dir) {
  const std::string from = work_path(r, c.original);
  for (int n = 0; n < kQuarantineTries; ++n) {
    const std::string target = join(dir, n == 0 ? c.shown : c.shown + "." + std::to_string(n));
    if (os::move_noreplace(from.c_str(), target.c_str())) return true;
    if (errno == ENOENT) return true;  // done before a stop
    if (errno != EEXIST) break;
  }
  trouble(r.in, shown_name(error_of("cannot move " + from + " to " + dir, errno)) +
                    "; it stays there for the next round");
  return false;
}

// Hands over what the claim was filtered into, once its record is on the
// disk; every step is a move or a removal, and one done before a stop is
// found done. False where a step failed (trouble said why): the record
// stays for the next round.
bool finish_claim(Round& r, Claim& c) {
  bool whole = true;
  for (Output& out : c.outputs) {
    if (!name_quarantine(r, out)) {
      whole = false;
      continue;
    }
    std::string target;
    if (!move_to_fresh_name(r.in, r.in.toss_dir, work_path(r, out.file), out.shown, target)) {
      whole = false;
      continue;
    }
    if (!out.after.empty()) note(out.after + target);
  }
  if (!whole) return false;
  const std::string original = work_path(r, c.original);
  switch (c.then) {
    case Then::remove:
      if (!os::remove(original.c_str()) && errno != ENOENT) {
        trouble(r.in, error_of("cannot remove " + original, errno));
        return false;
      }
      return true;
    case Then::hold:
      return move_keeping_name(r, c, r.in.held_dir);
    case Then::pass:
      return move_keeping_name(r, c, r.in.toss_dir);
    case Then::give: {
      if (os::name_state(original.c_str()) == os::NameState::free) return true;
      std::string target;
      if (!move_to_fresh_name(r.in, r.in.toss_dir, original, c.shown, target)) return false;
      if (!c.after.empty()) note(c.after + target);
      return true;
    }
  }
  return false;
}

const char* then_word(Then then) {
  switch (then) {
    case Then::remove:
      return "remove";
    case Then::hold:
      return "hold";
    case Then::pass:
      return "pass";
    case Then::give:
      return "give";
  }
  return "remove";
}

// A name in a record, as hex: any byte may be in a name from outside.
std::string hex_text(const std::string& text) {
  std::string out;
  for (char c : text) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
    out += two;
  }
  return out;
}

std::string from_hex(const std::string& text) {
  auto digit = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 0;
  };
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out += static_cast<char>(digit(text[i]) * 16 + digit(text[i + 1]));
  return out;
}

// The whole of a small file of the round's own.
bool read_text_file(const std::string& path, std::string& text) {
  os::OwnedHandle h(os::open_read_nofollow(path.c_str()));
  if (h.h == os::kNoHandle) return false;
  char buffer[4096];
  for (;;) {
    const long n = os::read(h.h, buffer, sizeof buffer);
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// Writes the record of the batch, brought to the disk: from here on each
// claim in it is filtered and only has to be handed over. "" where it could
// not be written (trouble said why).
std::string write_record(Round& r, const std::vector<Claim>& batch) {
  std::string text;
  for (const Claim& c : batch)
    // The ID alone, never the claim's name: a name from outside may hold a
    // blank or a line end.
    text += c.id + " " + then_word(c.then) + " " + hex_text(c.shown) + "\n";
  for (int tries = 0; tries < 65536; ++tries) {
    const std::string id = hex(0x10000000u | (r.next_id++ & 0x0fffffffu));
    const std::string part = work_path(r, id + kRecordPartSuffix);
    const std::string path = work_path(r, id + kRecordSuffix);
    if (os::name_state(path.c_str()) != os::NameState::free) continue;
    os::OwnedHandle h(os::create_new(part.c_str(), 0600));
    if (h.h == os::kNoHandle && errno == EEXIST) continue;
    // Whole on the disk before it has its name: a record cut short by a
    // power cut would name claims that it does not say all of.
    const bool ok = h.h != os::kNoHandle && os::write_all(h.h, text.data(), text.size()) &&
                    (r.one_sync || os::sync(h.h)) && os::close_taken(h.h) &&
                    (!r.one_sync || durable(r, {&r.work})) &&
                    os::move_noreplace(part.c_str(), path.c_str()) && durable(r, {&r.work});
    if (ok) return path;
    trouble(r.in, error_of("cannot write " + path, errno) + "; " + std::to_string(batch.size()) +
                      " claims stay in " + r.work + " for the next round");
    os::close_taken(h.h);
    remove_said(r, part);
    remove_said(r, path);
    return "";
  }
  trouble(r.in, "no free name in " + r.work);
  return "";
}

void commit_batch(Round& r) {
  std::vector<Claim> batch;
  batch.swap(r.batch);
  r.batch_bytes = 0;
  if (batch.empty()) return;
  Inbound& in = r.in;
  // The new packets and quarantine packets, and the inbound without what
  // the round took from it: all on the disk before any of it counts.
  // A batch not handed over is filtered again by the next round: until its
  // record is on the disk, its counts are taken back.
  auto stays = [&] { flood_take_back(r.floods, r.batch_mark); };
  if (!durable(r, {&r.work, &in.quarantine, &in.dir})) {
    trouble(in, error_of("cannot bring the new packets to the disk", errno) + "; " +
                    std::to_string(batch.size()) + " claims stay in " + r.work +
                    " for the next round");
    return stays();
  }
  const std::string record = write_record(r, batch);
  if (record.empty()) return stays();
  flood_settled(r.floods);
  r.batch_mark = flood_mark(r.floods);
  bool whole = true;
  for (Claim& c : batch) whole = finish_claim(r, c) && whole;
  if (!whole) return;
  if (!durable(r, {&in.toss_dir, &in.quarantine, &r.work})) {
    trouble(in, error_of("cannot bring the packets handed to the tosser to the disk", errno));
    return;
  }
  remove_said(r, record);
}

// What a round that stopped left in the work directory, from where its
// names say each claim got to: the claims that a record names are handed
// over, the others filtered again.
void settle(Round& r) {
  std::vector<std::string> names;
  if (!list_sorted(r.in, r.work, names)) return;
  // Each claim's files by its ID: the original, and the new packets by
  // their place in it.
  std::map<std::string, std::string> originals;
  std::map<std::string, std::map<std::size_t, std::string>> outputs;
  std::vector<std::string> records, loose;
  std::map<std::string, std::string> inbound_names;
  for (const std::string& name : names) {
    const std::size_t dot = name.find('.');
    const std::string id = name.substr(0, dot);
    const std::string rest = dot == std::string::npos ? "" : name.substr(dot);
    std::string claim_id, inbound_name;
    if (split_claim_name(name, claim_id, inbound_name)) {
      originals[claim_id] = name;
      inbound_names[claim_id] = inbound_name;
    } else if (rest == kRecordSuffix) {
      records.push_back(name);
    } else if (ends_with(name, kClaimNewSuffix)) {
      const std::string n = rest.substr(1, rest.size() - 1 - std::strlen(kClaimNewSuffix));
      if (!n.empty() && n.size() <= 9 && n.find_first_not_of("0123456789") == std::string::npos)
        outputs[id][std::stoul(n)] = name;
      else
        loose.push_back(name);
    } else {
      loose.push_back(name);
    }
  }
  std::map<std::string, std::map<std::size_t, std::pair<std::string, std::string>>> partials;
  std::vector<std::string> stray_partials;
  if (!r.in.quarantine.empty()) {
    std::vector<std::string> quarantined;
    if (!os::list_dir(r.in.quarantine.c_str(), quarantined)) {
      trouble(r.in, error_of(r.in.quarantine, errno));
      return;
    }
    const std::string mine = r.owner + "-";
    for (const std::string& name : quarantined) {
      std::string final, owner;
      if (!split_gate_quarantine_name(name, final, owner) || owner.compare(0, mine.size(), mine))
        continue;
      const std::string rest = owner.substr(mine.size());
      const std::size_t dash = rest.find('-');
      const std::string n = dash == std::string::npos ? "" : rest.substr(dash + 1);
      if (n.empty() || n.size() > 9 || n.find_first_not_of("0123456789") != std::string::npos) {
        stray_partials.push_back(join(r.in.quarantine, name));
        continue;
      }
      partials[rest.substr(0, dash)][std::stoul(n)] = {join(r.in.quarantine, name),
                                                       join(r.in.quarantine, final)};
    }
  }
  std::set<std::string> recorded;
  for (const std::string& record : records) {
    std::vector<Claim> claims;
    std::string text;
    const std::string path = work_path(r, record);
    if (!read_text_file(path, text)) {
      trouble(r.in, error_of(path, errno) + "; the claims it names stay for the sysop");
      return;
    }
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      at = end + 1;
      const std::size_t a = line.find(' '), b = line.find(' ', a + 1);
      if (a == std::string::npos || b == std::string::npos) continue;
      Claim c;
      c.id = line.substr(0, a);
      // Gone where the claim was finished but for its record.
      c.original = originals.count(c.id) ? originals[c.id] : c.id + "-";
      const std::string then = line.substr(a + 1, b - a - 1);
      c.then = then == "hold"   ? Then::hold
               : then == "pass" ? Then::pass
               : then == "give" ? Then::give
                                : Then::remove;
      c.shown = from_hex(line.substr(b + 1));
      for (const auto& [n, file] : outputs[c.id]) {
        Output out;
        out.file = file;
        out.shown = c.shown;
        auto q = partials[c.id].find(n);
        if (q != partials[c.id].end()) std::tie(out.partial, out.final) = q->second;
        c.outputs.push_back(std::move(out));
      }
      recorded.insert(c.id);
      claims.push_back(std::move(c));
    }
    bool whole = true;
    for (Claim& c : claims) whole = finish_claim(r, c) && whole;
    if (whole && durable(r, {&r.in.toss_dir, &r.in.quarantine, &r.work})) remove_said(r, path);
  }
  // Everything else of a claim that no record names was not filtered to
  // the end: every message of it is still in its original.
  for (const auto& [id, files] : outputs)
    if (!recorded.count(id))
      for (const auto& [n, file] : files) remove_said(r, work_path(r, file));
  for (const auto& [id, files] : partials)
    if (!recorded.count(id))
      for (const auto& [n, names_of] : files) remove_said(r, names_of.first);
  for (const std::string& path : stray_partials) remove_said(r, path);
  for (const std::string& name : loose) {
    if (ends_with(name, kInputSuffix) || ends_with(name, kRecordPartSuffix))
      remove_said(r, work_path(r, name));
    else
      trouble(r.in,
              shown_name(work_path(r, name)) + ": not a file of chaffer-inbound's; left alone");
  }
  for (const auto& [id, original] : originals) {
    if (recorded.count(id)) continue;
    Claim c;
    c.id = id;
    c.original = original;
    c.shown = inbound_names[id];
    if (is_bundle_name(c.shown))
      filter_bundle(r, std::move(c));
    else
      filter_packet(r, std::move(c));
  }
}

// The packets of a bundle that a round through chaffer unpacked: each is
// claimed as a loose packet, then the bundle goes.
void claim_unpacked(Round& r, const std::string& bundle) {
  Inbound& in = r.in;
  const std::string unpacked = join(in.private_dir, bundle + kUnpacked);
  std::vector<std::string> names;
  if (!list_sorted(in, unpacked, names)) return;
  std::vector<Claim> claimed;
  for (const std::string& name : names) {
    Claim c;
    if (!claim(r, join(unpacked, name), name, c)) continue;
    claimed.push_back(std::move(c));
  }
  if (claimed.size() == names.size() && durable(r, {&r.work, &unpacked})) {
    const std::string path = join(in.dir, bundle);
    if (!os::remove(path.c_str()) && errno != ENOENT)
      trouble(in, error_of("cannot delete " + path, errno));
    else if (!os::remove_dir(unpacked.c_str()))
      trouble(in, error_of("cannot remove " + unpacked, errno));
  }
  report(in, bundle, packets(static_cast<int>(claimed.size())) + " (unpacked by an earlier run)");
  for (Claim& c : claimed) filter_packet(r, std::move(c));
}

// One look at the inbound: every packet and bundle in it that this round has
// not left there already. Returns whether it found any.
bool pass(Round& r, std::set<std::string>& left) {
  Inbound& in = r.in;
  std::vector<std::string> names;
  if (!list_sorted(in, in.dir, names)) return false;
  bool found = false;
  for (int kind = 0; kind < 2; ++kind) {
    for (const std::string& name : names) {
      const bool bundle = kind == 1;
      if (left.count(name) || !(bundle ? is_bundle_name(name) : is_packet_name(name))) continue;
      const std::string path = join(in.dir, name);
      os::FileInfo info;
      if (!os::stat_name(path.c_str(), info)) {
        if (errno != ENOENT) trouble(in, error_of(shown_name(path), errno));
        continue;
      }
      // A link would have the round read a file elsewhere, a FIFO hang it.
      if (!info.regular) {
        left.insert(name);
        if (bundle)
          report(in, name, "left alone in the inbound (not a plain file)");
        else
          trouble(in, shown_name(name) +
                          ": no plain file; left alone, and nothing should be tossed until it "
                          "is put right");
        continue;
      }
      Claim c;
      if (!claim(r, path, name, c)) continue;
      found = true;
      if (bundle)
        filter_bundle(r, std::move(c));
      else
        filter_packet(r, std::move(c));
    }
  }
  // Handed over before the inbound is looked at again.
  commit_batch(r);
  return found;
}

}  // namespace

void run_gate_round(Inbound& in, const RuleTable& rules, const MatchTable& match) {
  Round r(in, rules, match);
  open_floods(match, r.floods, r.scratch);
  r.batch_mark = flood_mark(r.floods);
  if (!os::make_dir_in(in.private_handle, kWorkDir) && errno != EEXIST)
    fail_errno(join(in.private_dir, kWorkDir));
  r.work = join(in.private_dir, kWorkDir);
  os::FileInfo work;
  if (!os::stat_name(r.work.c_str(), work)) fail_errno(r.work);
  if (!work.directory || work.symlink) fail_errno(r.work, ENOTDIR);
  r.owner = hex(work.device) + "-" + hex(work.inode);
  r.next_id = static_cast<uint32_t>(os::clock_seconds());
  r.one_sync = os::has_sync_file_system();
  if (!in.quarantine.empty()) {
    os::FileInfo quarantine;
    r.quarantine_elsewhere = !os::stat_name((in.quarantine + "/.").c_str(), quarantine) ||
                             quarantine.device != work.device;
  }

  settle(r);
  std::vector<std::string> deliverable;
  std::set<std::string> left = earlier_unpacked(in, deliverable);
  for (const std::string& bundle : deliverable) claim_unpacked(r, bundle);
  commit_batch(r);
  int passes = 0;
  while (passes++ < kMaxPasses && pass(r, left)) continue;
  // Only what was handed over counts; a round killed before here counts
  // nothing of its own at worst.
  flood_commit(r.floods);
  os::remove_dir(r.work.c_str());
}

}  // namespace inbound
