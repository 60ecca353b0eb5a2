// Unpacking a bundle with libarchive. The archive is outside input: an entry
// is unpacked only when it is a plain file whose name passes
// entry_packet_name, and a bundle with any other entry is not unpacked at
// all.
#ifndef CHAFFER_INBOUND_BUNDLE_H
#define CHAFFER_INBOUND_BUNDLE_H

#include <string>
#include <vector>

#include "os/os.h"

struct Unpacked {
  enum Kind {
    ok,           ///< every entry is a packet, each one synced and closed
    unreadable,   ///< no archive of a format read here (ARC, ARJ, ...)
    damaged,      ///< an archive that cannot be read to its end
    not_packets,  ///< an entry that is no packet, or none at all
    failed,       ///< a file here could not be written: the sysop's business
  };
  Kind kind = ok;
  std::vector<std::string> names;  ///< the packets unpacked, in the archive's order
  std::string reason;              ///< for the report line, when kind is not ok
  std::string detail;              ///< libarchive's words, or the "label: error" of a failure
};

/// The archive formats read here, for the manual and the messages.
extern const char* const kBundleFormats;

/// Unpacks every entry of the bundle into the directory dir, which exists and
/// is empty, each under its entry_packet_name, with the bundle's permission
/// bits, owner and group (where the process may set them), synced and closed.
/// When the kind is not ok, dir may hold some of it; the bundle itself is
/// only ever read.
Unpacked unpack_bundle(const std::string& bundle, const std::string& dir, const os::FileInfo& info);

#endif
