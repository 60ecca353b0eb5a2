// The names chaffer-inbound goes by: which files of an inbound are packets and
// which are bundles, what an archive entry may be unpacked as, and the names
// under which the packets of a bundle go into the inbound.
#ifndef CHAFFER_INBOUND_NAMES_H
#define CHAFFER_INBOUND_NAMES_H

#include <cstdint>
#include <string>

/// "*.pkt" in any letter case; a hidden name (".x.pkt") is none.
bool is_packet_name(const std::string& name);

/// An ARCmail bundle: a name ending in a dot, the first two letters of a day
/// of the week (su mo tu we th fr sa) and one more character, "*.mo0" or
/// "*.TUa", in any letter case; a hidden name is none.
bool is_bundle_name(const std::string& name);

/// The name an archive entry with this path is unpacked as: the path's last
/// component, "/" and "\" both separating. "" when the entry must not be
/// unpacked: an absolute path or one with a drive, a ".." component, a last
/// component that is no "*.pkt" name, or one with a byte outside printable
/// ASCII or any of \ / : * ? " < > |.
std::string entry_packet_name(const std::string& path);

/// The path as a report line may show it: bytes outside printable ASCII
/// become '?'.
std::string printable(const std::string& path);

/// Where the fresh names of a packet from a bundle start: its own number
/// when its name is eight hex digits and ".pkt", else the low 32 bits of
/// seconds. The names go "0000abcd.pkt", "0000abce.pkt", ... from there.
uint32_t first_fresh_number(const std::string& entry_name, long long seconds);
std::string fresh_name(uint32_t number);

#endif
