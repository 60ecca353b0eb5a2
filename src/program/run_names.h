// Every name that a run of chaffer, a quarantine, a release or chaffer-inbound
// gives a file: the one place that builds them and the one that parses them
// back. The names say whose each file is and how far its run got, and
// chaffer-recover acts on that word after a crash, so what it parses must be
// exactly what the programs build; keep each builder beside its parser.
#ifndef CHAFFER_PROGRAM_RUN_NAMES_H
#define CHAFFER_PROGRAM_RUN_NAMES_H

#include <cstdint>
#include <string>

#include "os/os.h"

/// The suffix of the new packet's name; no tosser takes a file so named.
constexpr const char* kOutputSuffix = ".chaffer";

/// The suffix of the quarantine packet's name until the commit, after its
/// final name and the run's temporary name: "Q.TAA.AAA.quarantine". Not the
/// new packet's, so that chaffer-recover never takes the one for the other.
constexpr const char* kQuarantineSuffix = ".quarantine";

/// The suffix of a release ticket: chaffer-release leaves "X.pkt.released"
/// in the quarantine directory, a copy of the packet X.pkt that it put into
/// the inbound, and chaffer passes a packet that is byte for byte its ticket
/// without filtering it.
constexpr const char* kReleasedSuffix = ".released";

/// The first temporary name that a run tries.
constexpr const char* kFirstTempName = "TAA.AAA";

/// The candidate after name in the order TAA.AAA, TAA.AAB, ... TZZ.ZZZ (the
/// last letter counting fastest); false after TZZ.ZZZ.
bool next_temp_name(std::string& name);

/// Whether name has the shape of a temporary name: "T", two capital letters,
/// a dot and three more. chaffer-recover knows chaffer's files by it.
bool is_temp_name(const std::string& name);

/// The first candidate from first on for which exists says false; TZZ.ZZZ
/// when none is free.
std::string choose_temp_name(bool (*exists)(const char* name), std::string first = kFirstTempName);

/// The new packet of the packet at packet_path while the run whose original
/// is under the temporary name temp writes it: "P.TAA.AAA.chaffer", beside P.
std::string output_name(const std::string& packet_path, const std::string& temp);

/// The inverse of output_name for a name in a directory: its packet's name
/// and the temporary name; false for any other name (none of them empty, the
/// temporary name of its shape, the suffix exact).
bool split_output_name(const std::string& name, std::string& packet_name, std::string& temp);

/// The quarantine packet while its run writes it: its final name (or path)
/// final, the run's temporary name temp: "Q.TAA.AAA.quarantine".
std::string quarantine_run_name(const std::string& final, const std::string& temp);

/// The inverse of quarantine_run_name for a name in a directory: the final
/// name and the temporary name; false for any other name.
bool split_quarantine_name(const std::string& name, std::string& final_name, std::string& temp);

/// The name of the quarantine packet for the packet at packet_path made at
/// time (UTC), so that ls lists them in the order they were made:
/// "20261224T010203Z-0000abcd.pkt" for 0000abcd.pkt (".pkt" added to a name
/// without it), "20261224T010203Z-0000abcd-2.pkt" as the second attempt.
std::string quarantine_file_name(const os::LocalTime& time, const char* packet_path, int attempt);

/// Whether name is one that quarantine_file_name gives for the packet at
/// packet_path, at any time and attempt: how chaffer-recover ties a
/// quarantine packet to its run.
bool is_quarantine_name_of(const std::string& name, const char* packet_path);

/// Whether name is one that quarantine_file_name gives for any packet:
/// how chaffer-check and chaffer-release know a quarantine packet, and so
/// a quarantine, from any other packet and directory.
bool is_quarantine_file_name(const std::string& name);

/// The suffix of what chaffer-release writes before it goes into place: the
/// released packet "X.pkt.release" in the inbound, the rewrite of the
/// quarantine packet "Q.release" and the ticket "X.pkt.released.release"
/// beside it. No tosser takes a file so named.
constexpr const char* kReleaseNewSuffix = ".release";

/// The suffix of the quarantine packet's name while its rewrite takes its
/// place: "Q.held".
constexpr const char* kHeldSuffix = ".held";

/// A file that chaffer-release writes, under the name it is to have, before
/// it goes into place: "NAME.release".
std::string release_new_name(const std::string& name);

/// The quarantine packet Q under its name while chaffer-release puts its
/// rewrite in place: "Q.held".
std::string held_name(const std::string& quarantine);

/// What chaffer-recover looks for of a release: the packet "X.pkt" whose
/// name with release_new_name or held_name is name ("X.pkt.release",
/// "X.pkt.held"; X not empty, ".pkt" in small letters, as quarantine packets
/// and fresh names have it); false for any other name, the ticket's among
/// them.
bool split_release_name(const std::string& name, std::string& packet_name);

/// The release ticket of the packet named packet_name (a name, or a path
/// with the quarantine directory before it): "X.pkt.released".
std::string ticket_name(const std::string& packet_name);

/// The inverse of ticket_name for a name in a directory, "X.pkt.released"
/// to "X.pkt", X not empty; false for any other name, the ticket while it is
/// written ("X.pkt.released.release") among them.
bool split_ticket_name(const std::string& name, std::string& packet_name);

/// The name under which chaffer-release and chaffer-inbound put a packet into
/// the inbound, as tossers name packets: eight hex digits (small letters) of
/// number and ".pkt", "0000abcd.pkt" for 0xabcd.
std::string fresh_name(uint32_t number);

/// Whether name is of fresh_name's shape, the hex digits and ".pkt" in any
/// letter case, as other programs name packets too; its number if so.
bool split_fresh_name(const std::string& name, uint32_t& number);

/// chaffer-inbound's round through a toss directory keeps each packet it
/// has taken from the inbound in its work directory as "ID.pkt" (ID of
/// fresh_name's shape), writes the new packet as "ID.pkt.new" and gives it
/// the name "ID.pkt.done" once it is whole on the disk: from then on the
/// filtering of that packet stands, and it only has to be handed over.
constexpr const char* kClaimNewSuffix = ".new";
constexpr const char* kClaimDoneSuffix = ".done";

/// The suffix of a quarantine packet that such a round writes, until the
/// new packet is done: "Q.OWNER.filtering", Q its final name, OWNER the
/// round's work directory and the packet's ID in it.
constexpr const char* kGateQuarantineSuffix = ".filtering";

/// "Q.OWNER.filtering" for the final name (or path) final.
std::string gate_quarantine_name(const std::string& final, const std::string& owner);

/// The inverse of gate_quarantine_name for a name in a directory: the final
/// name and the owner (neither empty, the owner without a dot); false for
/// any other name.
bool split_gate_quarantine_name(const std::string& name, std::string& final_name,
                                std::string& owner);

/// How name_noreplace gave a file its new name.
enum class Named { second_name, moved, failed };

/// Gives the file under from the name to, never replacing a file: as a second
/// name where the file system has hard links, so that until from is removed
/// both names stand and tell what the file is; by a move where it has none.
/// failed, with errno set, when neither could be done.
Named name_noreplace(const char* from, const char* to);

#endif
