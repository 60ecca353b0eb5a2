// The names chaffer-inbound goes by: which files of an inbound are packets and
// which are bundles, what an archive entry may be unpacked as, and the names
// under which the packets of a bundle go into the inbound.
#ifndef CHAFFER_INBOUND_NAMES_H
#define CHAFFER_INBOUND_NAMES_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "program/run_names.h"

/// "*.pkt" in any letter case; a hidden name (".x.pkt") is none.
bool is_packet_name(const std::string& name);

/// An ARCmail bundle: a name ending in a dot, the first two letters of a day
/// of the week (su mo tu we th fr sa) and one more character, "*.mo0" or
/// "*.TUa", in any letter case; a hidden name is none.
bool is_bundle_name(const std::string& name);

/// The longest entry name unpacked. chaffer's own names for a packet add
/// to it (".TAA.AAA.chaffer", a quarantine's time stamp and suffix), and
/// all of them must fit in the 255 bytes that file systems allow.
constexpr std::size_t kMaxEntryName = 64;

/// The path's last component, "/" and "\" both separating.
std::string last_component(const std::string& path);

/// The name an archive entry with this path is unpacked as: its
/// last_component. "" when the entry must not be unpacked: an absolute path
/// or one with a drive, a ".." component, a last component that is no
/// "*.pkt" name, longer than kMaxEntryName, or with a byte outside printable
/// ASCII or any of \ / : * ? " < > |.
std::string entry_packet_name(const std::string& path);

/// Where a run stands in the fresh names (fresh_name in run_names.h) it gives packets from bundles.
/// A packet whose name is eight hex digits and ".pkt" tries that name first; after that, and for
/// any other packet, the names go on one by one from the last one the run took or found taken (from
/// the clock at the run's first), so that each name is tried about once in a run, however many
/// packets come.
struct FreshNames {
  bool started = false;
  uint32_t next = 0;
};

/// The number of the packet's try-th name (0 its first): "0000abcd.pkt" is
/// 0xabcd. seconds starts the run's names when nothing has yet.
uint32_t fresh_number(FreshNames& fresh, const std::string& entry_name, uint32_t attempt,
                      long long seconds);

/// Tells fresh that the name of number is taken now: by the packet, or by a
/// file that was there.
void fresh_taken(FreshNames& fresh, uint32_t number);

#endif
