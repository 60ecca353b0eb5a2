// The names a run of chaffer gives its files, which say whose each file is
// and how far the run got: chaffer makes them, and chaffer-recover reads them
// back after a crash.
#ifndef CHAFFER_PROGRAM_RUN_NAMES_H
#define CHAFFER_PROGRAM_RUN_NAMES_H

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

/// The candidate after name in the order TAA.AAA, TAA.AAB, ... TZZ.ZZZ (the
/// last letter counting fastest); false after TZZ.ZZZ.
bool next_temp_name(std::string& name);

/// Whether name has the shape of a temporary name: "T", two capital letters,
/// a dot and three more. chaffer-recover knows chaffer's files by it.
bool is_temp_name(const std::string& name);

/// The first candidate from first on for which exists says false; TZZ.ZZZ
/// when none is free.
std::string choose_temp_name(bool (*exists)(const char* name), std::string first = "TAA.AAA");

/// The name of the quarantine packet for the packet at packet_path made at
/// time (UTC), so that ls lists them in the order they were made:
/// "20261224T010203Z-0000abcd.pkt" for 0000abcd.pkt (".pkt" added to a name
/// without it), "20261224T010203Z-0000abcd-2.pkt" as the second attempt.
std::string quarantine_file_name(const os::LocalTime& time, const char* packet_path, int attempt);

/// Whether name is one that quarantine_file_name gives for the packet at
/// packet_path, at any time and attempt: how chaffer-recover ties a
/// quarantine packet to its run.
bool is_quarantine_name_of(const std::string& name, const char* packet_path);

/// How name_noreplace gave a file its new name.
enum class Named { second_name, moved, failed };

/// Gives the file under from the name to, never replacing a file: as a second
/// name where the file system has hard links, so that until from is removed
/// both names stand and tell what the file is; by a move where it has none.
/// failed, with errno set, when neither could be done.
Named name_noreplace(const char* from, const char* to);

#endif
