// What the parts of chaffer-inbound share: the inbound as the command line
// and the environment give it, the notes to the sysop, and the steps that a
// round through chaffer runs and a round through the toss directory
// (gate.cc) both take. For chaffer-inbound's files alone.
#ifndef CHAFFER_INBOUND_INBOUND_INTERNAL_H
#define CHAFFER_INBOUND_INBOUND_INTERNAL_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "inbound/bundle.h"
#include "inbound/names.h"
#include "match/match.h"
#include "os/os.h"
#include "rules/rules.h"

namespace inbound {

constexpr const char* kUnpacked = ".unpacked";

struct Inbound {
  std::string dir;           ///< INBOUND, absolute
  std::string rules;         ///< the rule file, absolute: chaffer runs elsewhere
  std::string chaffer;       ///< the program that filters each packet (without a toss directory)
  std::string quarantine;    ///< CHAFFER_QUARANTINE, or "" without one
  std::string private_dir;   ///< INBOUND/.chaffer-inbound
  std::string filter_dir;    ///< its filter/: a directory for each bundle being delivered
  std::string toss_dir;      ///< -t: where the filtered packets go; "" without one
  std::string held_dir;      ///< -H, else the private directory's held/
  bool held_given = false;   ///< -H was given
  bool pass_unread = false;  ///< -u: what cannot be read goes to the tosser as it is
  os::Handle private_handle = os::kNoHandle;
  bool needs_sysop = false;
  BundleLimits limits;
  FreshNames fresh;  ///< the names given to packets from bundles so far
  /// Bundles held with packets beside what is no packet: why, for the line
  /// that counts their packets.
  std::map<std::string, std::string> held_why;
  /// What the round's total line counts: the packets filtered (loose or
  /// from a bundle), the bundles that got a Bundle line and how many of
  /// them were held, the messages killed, and the tick the round began at.
  long packets = 0, bundles = 0, held = 0, killed = 0;
  int32_t start_tick = 0;
};

/// A note for the sysop on the error stream, behind the report lines so far.
void note(const std::string& text);

/// The same, and the run ends with status 1: the tosser should not run.
void trouble(Inbound& in, const std::string& text);

/// The report line of a bundle, in the shape of chaffer's own; counted in
/// in's total (held where the line says so).
void report(Inbound& in, const std::string& bundle, const std::string& text);

/// The names in dir, sorted, so that the lines come in one order; a listing
/// that fails is trouble.
bool list_sorted(Inbound& in, const std::string& dir, std::vector<std::string>& names);

/// "1 packet", "2 packets".
std::string packets(int n);

/// Moves the packet into dir under the next fresh name that is free, never
/// replacing a file; target is where it went. A failure is trouble.
bool move_to_fresh_name(Inbound& in, const std::string& dir, const std::string& packet,
                        const std::string& name, std::string& target);

/// Settles the filter directories that a round through chaffer left, and
/// removes the unfinished BUNDLE.unpacking/ directories. Returns the bundles
/// that an earlier run unpacked (not to be unpacked again), and leaves in
/// deliverable those of them whose BUNDLE.unpacked/ may be delivered.
std::set<std::string> earlier_unpacked(Inbound& in, std::vector<std::string>& deliverable);

/// The round through the toss directory: every packet of the inbound and of
/// its bundles filtered in this process and moved into the toss directory.
/// rules and match are the round's tables, read once before anything was
/// touched.
void run_gate_round(Inbound& in, const RuleTable& rules, const MatchTable& match);

}  // namespace inbound

#endif
