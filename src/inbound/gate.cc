// The round through a toss directory: chaffer-inbound as the one gate between
// the mailer's inbound and the tosser's.
//
// Each packet is first taken out of the inbound (or out of its unpacked
// bundle) by a move into the work directory, so that nothing the mailer
// delivers meanwhile is mixed up with it, and a packet that arrives during
// the round is simply there for the next pass. It is filtered in this
// process, by the code that chaffer runs, into "ID.pkt.new" beside it; the
// round then makes a batch of them durable together and hands them over in
// three steps, each a set of moves with the disk brought up to date after it:
//
//   ID.pkt + ID.pkt.new (+ Q.OWNER.filtering)   written, not yet durable
//   ID.pkt + ID.pkt.done (+ Q.OWNER.filtering)  filtered: this result stands
//   ID.pkt.done (+ Q)                           the original and the quarantine settled
//   TOSS/0000abcd.pkt (+ Q)                     handed over
//
// Every message is at each moment in exactly one of the original and the new
// packet with its quarantine packet, whatever stops the round: settle() at
// the start of the next round takes each ID from where its names say it got
// to. Each step is a move or a removal within one file system, and the next
// step starts only once the last is on the disk.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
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

namespace inbound {

namespace {

constexpr const char* kWorkDir = "work";
// How often a round looks at the inbound again for what arrived while it
// filtered; a mailer that never stops delivering must not keep it from the
// tosser for ever.
constexpr int kMaxPasses = 10;
// How many packets, and how many bytes of them, are made durable together:
// enough that a sync stands for many files, few enough that a round's memory
// stays flat and the tosser gets mail before the whole round is done.
constexpr std::size_t kBatchPackets = 256;
constexpr uint64_t kBatchBytes = 64ull << 20;
constexpr int kQuarantineTries = 1000;
// How many bundles are unpacked before their packets are brought to the disk
// together.
constexpr std::size_t kGroupBundles = 64;

struct Claim {
  std::string id;     ///< "0000abcd.pkt": its name in the work directory
  std::string shown;  ///< its name as the report gives it (in the inbound or its bundle)
  enum State { done, damaged, released } state = done;
  std::string partial;  ///< the quarantine packet under its round's name, "" without one
  std::string final;    ///< the name it is to have
  std::string after;    ///< a note for the sysop once it is handed over
  uint64_t bytes = 0;
};

struct Round {
  Inbound& in;
  std::string work;   ///< the work directory
  std::string owner;  ///< what ties a quarantine packet to this work directory
  const RuleTable& rules;
  const MatchTable& match;
  MatchScratch scratch;
  FloodState floods;
  bool one_sync = false;  ///< a sync of the file system stands for a sync of each file
  bool same_device_quarantine = false;
  std::vector<Claim> batch;  ///< written and waiting to be made durable
  uint64_t batch_bytes = 0;
  /// Bundles whose packets are all in the work directory: each goes once
  /// that is on the disk.
  std::vector<std::string> emptied;
  uint32_t next_id = 0;
  int written = 0;  ///< packets claimed and handed over in this round
  Round(Inbound& inbound, const RuleTable& rule_table, const MatchTable& match_table)
      : in(inbound), rules(rule_table), match(match_table) {}
};

std::string work_path(const Round& r, const std::string& name) { return join(r.work, name); }

std::string hex(uint64_t n) {
  char text[24];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(n));
  return text;
}

// The quarantine packet's tie to its packet: this work directory (two
// inbounds may share a quarantine) and the packet's ID in it.
std::string owner_of(const Round& r, const std::string& id) {
  return r.owner + "-" + id.substr(0, id.size() - std::strlen(".pkt"));
}

// Brings what the round did in these directories to the disk: with one sync
// of the whole file system where there is such a call (the quarantine's
// too, when it lies on another), else each directory's entries (the files'
// own data were synced as they were written).
bool durable(const Round& r, std::initializer_list<const std::string*> dirs) {
  if (r.one_sync) {
    if (!os::sync_file_system(r.work.c_str())) return false;
    for (const std::string* dir : dirs)
      if (dir == &r.in.quarantine && !dir->empty() && !r.same_device_quarantine &&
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

// Moves a file of the inbound (or of an unpacked bundle) into the work
// directory under the next ID that is free; "" where it is gone meanwhile or
// cannot be moved (trouble said why).
std::string claim(Round& r, const std::string& path) {
  for (int tries = 0; tries < 65536; ++tries) {
    const std::string id = fresh_name(r.next_id++);
    if (os::move_noreplace(path.c_str(), work_path(r, id).c_str())) return id;
    if (errno == EEXIST) continue;
    if (errno != ENOENT)
      trouble(r.in, shown_name(error_of("cannot move " + path + " to " + r.work, errno)));
    return "";
  }
  trouble(r.in, "no free name in " + r.work);
  return "";
}

// Makes the quarantine packet for the claim under its round's name, for the
// first final name that no file has.
os::Handle create_quarantine(Round& r, Claim& c, const os::FileInfo& original) {
  const os::LocalTime now = os::utc_time();
  for (int attempt = 1;; ++attempt) {
    const std::string final =
        join(r.in.quarantine, quarantine_file_name(now, c.shown.c_str(), attempt));
    const std::string partial = gate_quarantine_name(final, owner_of(r, c.id));
    const os::NameState state = os::name_state(final.c_str());
    if (state == os::NameState::unknown) fail_errno(final);
    int err = EEXIST;
    if (state == os::NameState::free) {
      os::Handle made = os::create_new(partial.c_str(), original.mode);
      err = errno;
      if (made != os::kNoHandle) {
        c.partial = partial;
        c.final = final;
        if (!os::copy_owner(made, original)) {
          const int owner_err = errno;
          os::close(made);
          fail_errno(partial, owner_err);
        }
        return made;
      }
    }
    if (err == EEXIST && attempt < kQuarantineTries) continue;
    fail_errno(state == os::NameState::free ? partial : final, err);
  }
}

// Filters the claimed packet into ID.pkt.new with the code that chaffer
// runs; a failure is handed back here rather than ending the round. Returns
// chaffer's exit status for it: 0, 1 (nothing of it changed; it stays in the
// work directory) or kStatusDamaged (it goes to the tosser as it came).
int filter_claim(Round& r, Claim& c) {
  const std::string path = work_path(r, c.id);
  const std::string output_path = path + kClaimNewSuffix;
  os::OwnedHandle input, output, quarantine;
  int status = 0;
  bool made_output = false;
  const std::string failure = run_recoverable(
      [&] {
        const os::FileInfo info = require_regular_packet(path.c_str());
        c.bytes = info.size;
        input.h = os::open_read_nofollow(path.c_str());
        if (input.h == os::kNoHandle) fail_errno(shown_name(c.shown));
        if (!r.in.quarantine.empty() && matches_release_ticket(r.in.quarantine, c.shown, path)) {
          print(released_line(make_time_stamp(), shown_name(c.shown)));
          stdout_written();
          c.state = Claim::released;
          return;
        }
        uint64_t size_at_start = 0;
        if (!os::file_size(input.h, size_at_start)) fail_errno(shown_name(c.shown));
        // Never wider than the original's bits: a packet carries its password.
        output.h = os::create_new(output_path.c_str(), info.mode);
        if (output.h == os::kNoHandle) fail_errno(output_path);
        made_output = true;
        if (!os::copy_owner(output.h, info)) fail_errno(output_path);
        std::unique_ptr<unsigned char[]> in_buffer(new unsigned char[kStreamBuffer]);
        std::unique_ptr<unsigned char[]> out_buffer(new unsigned char[kStreamBuffer]);
        // Read, never mapped: a mapping that the file's end is cut from
        // under ends the process from a signal handler, and the round must
        // go on with its other packets.
        Reader in = make_reader(input.h, in_buffer.get(), kStreamBuffer);
        Writer out = make_writer(output.h, out_buffer.get(), kStreamBuffer);
        std::function<os::Handle()> open_quarantine;
        if (!r.in.quarantine.empty())
          open_quarantine = [&] { return quarantine.h = create_quarantine(r, c, info); };
        const std::string shown = shown_name(c.shown);
        const int32_t start_tick = tick_now();
        const FilterCounts counts =
            filter_messages(in, out, shown.c_str(), open_quarantine, {r.rules, r.match, r.scratch});
        if (!r.one_sync && !os::sync(output.h)) fail_errno("pkt-sync");
        if (!os::close_taken(output.h)) fail_errno("pkt-close");
        if (quarantine.h != os::kNoHandle) {
          if (!r.one_sync && !os::sync(quarantine.h)) fail_errno("quarantine-sync");
          if (!os::close_taken(quarantine.h)) fail_errno("quarantine-close");
        }
        require_same_size(input.h, size_at_start, shown);
        print(summary_line(make_time_stamp(), counts.killed, counts.messages,
                           elapsed_seconds(start_tick, tick_now())));
        stdout_written();
      },
      &status);
  if (failure.empty()) return 0;
  error_line(failure);
  os::close_taken(output.h);
  os::close_taken(quarantine.h);
  if (made_output) remove_said(r, output_path);
  if (!c.partial.empty()) remove_said(r, c.partial);
  c.partial.clear();
  // The counts of a packet that is not handed over cannot be taken back one
  // by one: the round counts no more, as with a state file that failed.
  if (r.scratch.floods) {
    flood_forget(r.floods);
    r.scratch.floods = nullptr;
    note("no count holds for the rest of this round");
  }
  return status == 0 ? 1 : status;
}

// Gives the quarantine packet its final name, never replacing a file: one
// made in the same second for a packet of the same name may have taken it.
bool name_quarantine(Round& r, Claim& c) {
  if (c.partial.empty()) return true;
  std::string final = c.final;
  for (int n = 2; n < kQuarantineTries; ++n) {
    if (os::move_noreplace(c.partial.c_str(), final.c_str())) {
      c.partial.clear();
      return true;
    }
    if (errno != EEXIST) break;
    final =
        c.final.substr(0, c.final.size() - std::strlen(".pkt")) + "-" + std::to_string(n) + ".pkt";
  }
  trouble(r.in, error_of("cannot name the quarantine packet " + c.partial + " " + c.final, errno) +
                    "; " + c.shown + " stays in " + r.work + " for the next round");
  return false;
}

// Makes the batch durable and hands it over; each claim that a step fails
// for stays where that step left it, for the next round.
void commit_batch(Round& r) {
  std::vector<Claim> batch;
  batch.swap(r.batch);
  r.batch_bytes = 0;
  std::vector<std::string> emptied;
  emptied.swap(r.emptied);
  if (batch.empty() && emptied.empty()) return;
  Inbound& in = r.in;
  auto failed = [&](const char* what) {
    trouble(in, error_of(std::string("cannot bring ") + what + " to the disk", errno) + "; " +
                    std::to_string(batch.size()) + " packets stay in " + r.work +
                    " for the next round");
  };
  // The new packets' data and names, the quarantine packets', and the
  // inbound without the packets taken from it: all on the disk before any
  // of them counts as filtered.
  if (!durable(r, {&r.work, &in.quarantine, &in.dir, &in.private_dir}))
    return failed("the new packets");
  // Every packet of these bundles is in the work directory on the disk.
  for (const std::string& bundle : emptied) {
    const std::string path = join(in.dir, bundle);
    const std::string unpacked = join(in.private_dir, bundle + kUnpacked);
    if (!os::remove(path.c_str()) && errno != ENOENT)
      trouble(in, error_of("cannot delete " + path, errno));
    else if (!os::remove_dir(unpacked.c_str()))
      trouble(in, error_of("cannot remove " + unpacked, errno));
  }
  std::vector<Claim*> done;
  for (Claim& c : batch) {
    if (c.state != Claim::done) continue;
    const std::string path = work_path(r, c.id);
    if (!os::move_noreplace((path + kClaimNewSuffix).c_str(), (path + kClaimDoneSuffix).c_str()) &&
        errno != ENOENT) {
      trouble(in, error_of("cannot move " + path + kClaimNewSuffix, errno));
      continue;
    }
    done.push_back(&c);
  }
  if (!durable(r, {&r.work})) return failed("the filtered packets");
  // Filtered: the quarantine packets take their names, then the originals
  // go.
  std::vector<Claim*> settled;
  for (Claim* c : done) {
    if (!name_quarantine(r, *c)) continue;
    const std::string original = work_path(r, c->id);
    if (!os::remove(original.c_str()) && errno != ENOENT) {
      trouble(in, error_of("cannot remove " + original, errno));
      continue;
    }
    settled.push_back(c);
  }
  for (Claim& c : batch)
    if (c.state != Claim::done) settled.push_back(&c);
  if (!durable(r, {&r.work, &in.quarantine})) return failed("the settled packets");
  for (Claim* c : settled) {
    const std::string from =
        work_path(r, c->id) + (c->state == Claim::done ? kClaimDoneSuffix : "");
    std::string target;
    if (!move_to_fresh_name(in, in.toss_dir, from, c->shown, target)) continue;
    ++r.written;
    if (!c->after.empty()) note(c->after + target);
  }
  if (!durable(r, {&in.toss_dir})) failed("the packets handed to the tosser");
}

void add_to_batch(Round& r, Claim c) {
  r.batch_bytes += c.bytes;
  r.batch.push_back(std::move(c));
  if (r.batch.size() >= kBatchPackets || r.batch_bytes >= kBatchBytes) commit_batch(r);
}

// Filters a claimed packet and puts it in the batch, or leaves it in the
// work directory when it could not be filtered.
void filter_and_batch(Round& r, Claim c) {
  const int status = filter_claim(r, c);
  if (status == kStatusDamaged) {
    c.state = Claim::damaged;
    c.after =
        shown_name(c.shown) + " is damaged (see above) and goes to the tosser as it came, as ";
  } else if (status != 0) {
    trouble(r.in, shown_name(c.shown) + ": could not be filtered (see above); it stays in " +
                      work_path(r, c.id) + " for the next round, and nothing of it is tossed");
    return;
  }
  add_to_batch(r, std::move(c));
}

// What a round that stopped left in the work directory, from where its
// names say each packet got to; the packets it had not filtered are
// filtered again.
void settle(Round& r) {
  std::vector<std::string> names;
  if (!os::list_dir(r.work.c_str(), names)) {
    trouble(r.in, error_of(r.work, errno));
    return;
  }
  std::sort(names.begin(), names.end());
  std::set<std::string> originals, filtered;
  for (const std::string& name : names) {
    uint32_t number = 0;
    if (ends_with(name, kClaimNewSuffix)) {
      remove_said(r, work_path(r, name));
    } else if (ends_with(name, kClaimDoneSuffix)) {
      filtered.insert(name.substr(0, name.size() - std::strlen(kClaimDoneSuffix)));
    } else if (split_fresh_name(name, number)) {
      originals.insert(name);
    } else {
      trouble(r.in,
              shown_name(work_path(r, name)) + ": not a file of chaffer-inbound's; left alone");
    }
  }
  std::map<std::string, Claim> claims;
  for (const std::string& id : filtered) {
    Claim& c = claims[id];
    c.id = id;
    c.shown = id;
  }
  if (!r.in.quarantine.empty()) {
    std::vector<std::string> quarantined;
    if (!os::list_dir(r.in.quarantine.c_str(), quarantined)) {
      trouble(r.in, error_of(r.in.quarantine, errno));
      return;
    }
    std::sort(quarantined.begin(), quarantined.end());
    const std::string mine = r.owner + "-";
    for (const std::string& name : quarantined) {
      std::string final, owner;
      if (!split_gate_quarantine_name(name, final, owner) || owner.compare(0, mine.size(), mine))
        continue;
      const std::string id = owner.substr(mine.size()) + ".pkt";
      auto it = claims.find(id);
      if (it == claims.end()) {
        // Its packet was not filtered to the end: every message in it is
        // still in the original.
        remove_said(r, join(r.in.quarantine, name));
        continue;
      }
      it->second.partial = join(r.in.quarantine, name);
      it->second.final = join(r.in.quarantine, final);
    }
  }
  for (auto& [id, c] : claims) add_to_batch(r, std::move(c));
  commit_batch(r);
  for (const std::string& id : originals) {
    if (filtered.count(id)) continue;
    Claim c;
    c.id = id;
    c.shown = id;
    filter_and_batch(r, std::move(c));
  }
}

// Takes every packet of a bundle's unpacked directory into the work
// directory, then deletes the bundle and that directory.
void claim_unpacked(Round& r, const std::string& bundle) {
  Inbound& in = r.in;
  const std::string unpacked = join(in.private_dir, bundle + kUnpacked);
  std::vector<std::string> names;
  if (!os::list_dir(unpacked.c_str(), names)) {
    trouble(in, error_of(unpacked, errno));
    return;
  }
  std::sort(names.begin(), names.end());
  std::vector<Claim> claimed;
  for (const std::string& name : names) {
    Claim c;
    c.id = claim(r, join(unpacked, name));
    if (c.id.empty()) continue;
    c.shown = name;
    claimed.push_back(std::move(c));
  }
  // The bundle goes with the batch, once its packets are in the work
  // directory on the disk; a round stopped before finds B.unpacked/ empty.
  if (claimed.size() == names.size()) r.emptied.push_back(bundle);
  report(bundle, packets(static_cast<int>(claimed.size())));
  for (Claim& c : claimed) filter_and_batch(r, std::move(c));
}

// Takes the packets of the bundles unpacked so far. Where one sync of the
// file system stands for many, they were unpacked without one: their
// packets, and then the names that mark them unpacked, are brought to the
// disk for all of them at once.
void claim_group(Round& r, std::vector<std::string>& group) {
  std::vector<std::string> bundles;
  bundles.swap(group);
  if (r.one_sync) {
    auto unsynced = [&] {
      trouble(r.in, error_of("cannot sync " + r.in.private_dir, errno) + "; " +
                        std::to_string(bundles.size()) + " bundles stay for the next round");
      for (const std::string& bundle : bundles)
        remove_tree(join(r.in.private_dir, bundle + kUnpacking));
    };
    if (!durable(r, {&r.in.private_dir})) return unsynced();
    std::vector<std::string> marked;
    for (const std::string& bundle : bundles)
      if (mark_unpacked(r.in, bundle, false)) marked.push_back(bundle);
    bundles.swap(marked);
    if (!durable(r, {&r.in.private_dir})) return unsynced();
  }
  for (const std::string& bundle : bundles) claim_unpacked(r, bundle);
}

// One look at the inbound: every packet and bundle in it that this round has
// not left there already. Returns whether it found any.
bool pass(Round& r, std::set<std::string>& left) {
  Inbound& in = r.in;
  std::vector<std::string> names;
  if (!os::list_dir(in.dir.c_str(), names)) {
    trouble(in, error_of(in.dir, errno));
    return false;
  }
  std::sort(names.begin(), names.end());
  bool found = false;
  for (const std::string& name : names) {
    if (!is_packet_name(name) || left.count(name)) continue;
    const std::string path = join(in.dir, name);
    os::FileInfo info;
    if (!os::stat_name(path.c_str(), info)) {
      if (errno != ENOENT) trouble(in, error_of(shown_name(path), errno));
      continue;
    }
    // A link would have the round read a file elsewhere, a FIFO hang it.
    if (!info.regular) {
      left.insert(name);
      trouble(in, shown_name(name) +
                      ": no plain file; left alone, and nothing should be tossed until it is put "
                      "right");
      continue;
    }
    Claim c;
    c.id = claim(r, path);
    if (c.id.empty()) continue;
    c.shown = name;
    found = true;
    filter_and_batch(r, std::move(c));
  }
  std::vector<std::string> group;
  for (const std::string& name : names) {
    if (!is_bundle_name(name) || left.count(name)) continue;
    found = true;
    // Taken this round, whatever comes of it: the bundle goes only with the
    // batch, and one of the same name that comes after it waits for the
    // next round.
    left.insert(name);
    switch (unpack_into_private(in, name, !r.one_sync)) {
      case Unpacking::unpacked:
        group.push_back(name);
        if (group.size() >= kGroupBundles) claim_group(r, group);
        break;
      case Unpacking::left:
      case Unpacking::stays:
        break;
    }
  }
  claim_group(r, group);
  // Handed over before the inbound is looked at again.
  commit_batch(r);
  return found;
}

}  // namespace

void run_gate_round(Inbound& in, const RuleTable& rules, const MatchTable& match) {
  Round r(in, rules, match);
  open_floods(match, r.floods, r.scratch);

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
    r.same_device_quarantine = os::stat_name((in.quarantine + "/.").c_str(), quarantine) &&
                               quarantine.device == work.device;
  }

  settle(r);
  std::vector<std::string> deliverable;
  std::set<std::string> left = earlier_unpacked(in, deliverable);
  for (const std::string& bundle : deliverable) claim_unpacked(r, bundle);
  int passes = 0;
  while (passes++ < kMaxPasses && pass(r, left)) continue;
  commit_batch(r);
  // Only what was handed over counts; a round killed before here counts
  // nothing of its own at worst.
  flood_commit(r.floods);
  os::remove_dir(r.work.c_str());
}

}  // namespace inbound
