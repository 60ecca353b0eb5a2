// What the match file's counting rules remember from run to run: every
// echomail message that arrived (its text's fingerprint, its origin, its
// area, its MSGID), and the origins that a rule holds. Kept in an SQLite
// file that the match file's "state" line names.
//
// Nothing here ends a run: a state file that cannot be used is said in one
// line on the error stream, and the run goes on without counts (no count
// holds, no origin is held), so that a broken state file never costs mail.
#ifndef CHAFFER_STATE_STATE_H
#define CHAFFER_STATE_STATE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

/// A message's text as the copies condition compares it: 128 bits of a hash
/// of the body without its AREA line, kludge lines, SEEN-BY lines, tear line
/// and Origin line, with every run of blanks (line ends too) made one and
/// a-z taken as A-Z.
struct Fingerprint {
  uint64_t high = 0, low = 0;
  bool operator==(const Fingerprint&) const = default;
};

/// The fingerprint made piece by piece, for a body of any length in fixed
/// memory.
struct Fingerprinter {
  std::shared_ptr<void> hash;  ///< the hash's state, state.cc's
  char head[10] = {};          ///< a line's first bytes, until they tell whether it counts
  std::size_t head_used = 0;
  bool in_line = false;     ///< past the head of the current line
  bool skipping = false;    ///< the current line is left out
  bool first_line = true;   ///< the AREA line can only be the first
  bool after_blank = true;  ///< the last byte was a blank, or there was none yet
  std::size_t used = 0;     ///< bytes in out
  unsigned char out[4096] = {};
};

void fingerprint_start(Fingerprinter& f);
void fingerprint_add(Fingerprinter& f, const char* data, std::size_t size);
Fingerprint fingerprint_end(Fingerprinter& f);

/// The fingerprint of a whole body at once.
Fingerprint fingerprint_of(const char* data, std::size_t size);

/// A message's earlier arrival, as the file keeps it: what tells whether
/// the same MSGID in the same area was counted, and by which counts.
struct SeenArrival {
  Fingerprint fingerprint;
  uint64_t origin = 0;  ///< hash of the origin's text; 0 with has_origin false
  bool has_origin = false;
  uint64_t area = 0;  ///< hash of the tag
  long long t = 0;
};

/// One echomail message as the counts see it.
struct Arrival {
  Fingerprint fingerprint;
  std::string origin;  ///< "zone:net/node" or "zone:net/node.point"; empty where it has none
  std::string area;    ///< the tag, A-Z for a-z
  std::string msgid;   ///< the MSGID kludge's whole value; empty where it has none
  /// Hashes of the above, as the counts compare them, made once by
  /// arrival_keys (by the thread that made the arrival).
  uint64_t origin_key = 0;  ///< of origin; 0 where it is empty
  uint64_t area_key = 0;    ///< of area
  uint64_t dup = 0;         ///< of the MSGID in the area; 0 where there is no MSGID
  /// Looked up ahead of the run by a connection of its own (flood_look_up):
  /// what the file held for each of the state's asks, in their order, and
  /// the message's own earlier arrival there where in_file_self is set.
  bool looked_up = false;
  std::vector<uint64_t> in_file;
  bool in_file_self = false;
  SeenArrival self;
};

/// Makes the arrival's keys from its origin, area and MSGID.
void arrival_keys(Arrival& arrival);

/// A count that the match file asks for: the copies or the posts (in the
/// area alone with per_area) within window seconds.
struct FloodAsk {
  bool posts = false;
  bool per_area = false;
  long long window = 0;
  bool operator==(const FloodAsk&) const = default;
};

/// "zone:net/node", with ".point" where the point is not 0: the exact
/// address, without a domain.
std::string origin_text(uint32_t zone, uint32_t net, uint32_t node, uint32_t point);

struct FloodStore;  // state.cc's

/// An open state file and what this run added to it in memory.
struct FloodState {
  std::shared_ptr<FloodStore> store;  ///< null where the file could not be used
  long long now = 0;                  ///< the run's time, seconds of the calendar clock
  /// What the arrivals looked up ahead hold in their in_file, in order.
  std::vector<FloodAsk> asks;
};

/// The time a run counts by: CHAFFER_STATE_NOW (seconds of the calendar
/// clock; set only by the tests) or the clock.
long long flood_now();

/// Opens (or creates) the state file at path; keep is the longest window
/// of the match file in seconds: older arrivals are pruned. shown is the
/// file's name as the error line gives it. Only a plain file is taken, and
/// a symbolic link never followed. A connection still open when the
/// process exits is closed then, so that no -wal or -shm file is left. A file that cannot be used
/// makes one line on the error stream and a FloodState without a store. With look the file is only
/// read (a missing one is an empty one, and none is made): chaffer-check's dry runs count as
/// chaffer would, in memory alone.
FloodState open_flood_state(const std::string& path, const std::string& shown, long long keep,
                            bool look = false);

/// Whether this build has state files at all (it needs SQLite).
bool flood_supported();

/// Whether the state file is there to count with.
bool flood_usable(const FloodState& state);

/// Earlier arrivals within window seconds of the same fingerprint (copies),
/// or from the same origin (posts; in the same area only with per_area),
/// in the file and earlier in this run; the message's own earlier arrival
/// (the same MSGID in the same area) is not counted. False where the state
/// cannot tell (no store, or a failure that has just taken it away).
bool flood_copies(FloodState& state, const Arrival& arrival, long long window, uint64_t& count);
bool flood_posts(FloodState& state, const Arrival& arrival, long long window, bool per_area,
                 uint64_t& count);

struct FloodLook;  // state.cc's

/// A second connection to the state's file, that only reads, for a thread
/// that looks arrivals up ahead of the run; null where there is no file to
/// read (a look in memory) or it cannot be opened: the run then looks up
/// for itself. The file gives what it holds at the connection's first read,
/// which is the run's own moment or one after it.
std::shared_ptr<FloodLook> open_flood_look(const FloodState& state);

/// Fills the arrival's in_file and self from the look's file for state's
/// asks and sets looked_up; false (and looked_up false) where the file
/// fails, which the look does not say: the run's own lookup then meets it.
bool flood_look_up(FloodLook& look, const FloodState& state, Arrival& arrival);

/// Until when origin is held by the rule whose text is rule; 0 where it is
/// not (or no longer) held.
long long flood_held_until(const FloodState& state, const std::string& origin,
                           const std::string& rule);

/// Holds origin for the rule until the time given, in this run at once and
/// in the file with the commit.
void flood_hold(FloodState& state, const std::string& origin, const std::string& rule,
                long long until);

/// Records the message as arrived in this run: counted by the messages
/// after it, and written with the commit. A second arrival of the same
/// MSGID in the same area adds nothing. A run's memory for its counts is
/// fixed: past some thousands of rows they go on to temporary tables of the
/// state's connection (a spill), which count as memory does.
void flood_arrive(FloodState& state, const Arrival& arrival);

/// A place in what a run has counted, to take back to: a round of many
/// packets marks each packet's start and each batch's, so that what is not
/// handed over counts as in a run of its own that failed, not at all.
struct FloodMark {
  std::size_t undo = 0;
  std::size_t new_holds = 0;
  uint64_t id = 0;      ///< 0 for a state that does not count
  uint64_t spills = 0;  ///< the spills before it: past them, a savepoint stands for it
  std::size_t hold_undo = 0;
};

/// The place now. From the first mark on, every arrival and hold is kept
/// so that it can be taken back, until flood_settled. A mark stays a place
/// to take back to until a take back to an earlier one or flood_settled.
FloodMark flood_mark(FloodState& state);

/// Takes back every arrival and hold since the mark.
void flood_take_back(FloodState& state, const FloodMark& mark);

/// What was counted so far stands: nothing before now is taken back, and
/// what was kept for it is let go.
void flood_settled(FloodState& state);

/// Drops what this run counted and lets nothing count from here on, as a
/// file that failed would: for a run that can no longer tell which of its
/// messages were counted.
void flood_forget(FloodState& state);

/// Writes this run's arrivals and holds in one transaction and prunes what
/// is older than the longest window. A failure is one line on the error
/// stream ("...; this run's arrivals were not saved"): the run's counts are
/// lost, never more than that.
void flood_commit(FloodState& state);

/// What chaffer-check --state lists.
struct FloodHold {
  std::string origin;
  std::string rule;
  long long until = 0;
};
struct FloodCount {
  std::string kind;  ///< "copies", "posts" or "area posts"
  std::string key;   ///< the fingerprint in hex, the origin, or "origin area"
  uint64_t count = 0;
};
std::vector<FloodHold> flood_holds(const FloodState& state);
/// The largest counts of each kind, up to limit of each, over what the file
/// holds.
std::vector<FloodCount> flood_largest(FloodState& state, std::size_t limit);

/// Ends every hold of origin in the file; how many there were, -1 where
/// the file could not be written (said on the error stream).
long flood_release(FloodState& state, const std::string& origin);

#endif
