// Unpacking a bundle with libarchive. The archive is outside input: an entry
// is unpacked only when it is a plain file whose name passes
// entry_packet_name, any other entry is passed over (and said), and a bundle
// with more entries or bytes than the limits allow is not unpacked at all.
#ifndef CHAFFER_INBOUND_BUNDLE_H
#define CHAFFER_INBOUND_BUNDLE_H

#include <cstdint>
#include <string>
#include <vector>

#include "os/os.h"

struct Unpacked {
  enum Kind {
    ok,           ///< every entry is a packet, each one synced and closed
    unreadable,   ///< no archive of a format read here (ARC, ARJ, ...)
    damaged,      ///< an archive that cannot be read to its end
    cut_short,    ///< a ZIP without its central directory: entries may be missing
    encrypted,    ///< an entry that cannot be read without a password
    not_packets,  ///< an entry that is no packet (names then holds the packets beside it), or none
                  ///< at all
    over_limit,   ///< more entries, or more bytes unpacked, than the limits allow
    bad_name,     ///< an entry's name that the file system here refuses
    failed,       ///< a file here could not be written: the sysop's business
  };
  Kind kind = ok;
  std::vector<std::string> names;  ///< the packets unpacked, in the archive's order
  std::string reason;              ///< for the report line, when kind is not ok
  std::string detail;              ///< libarchive's words, or the "label: error" of a failure
};

/// The archive formats read here, for the manual and the messages.
extern const char* const kBundleFormats;

/// How much of a bundle is unpacked at most: a small archive may expand to
/// fill the disk, or hold entries by the million.
struct BundleLimits {
  uint64_t bytes = 0;  ///< 0: the default, the larger of kDefaultBytes and kSizeFactor x its size
  uint64_t entries = kDefaultEntries;
  static constexpr uint64_t kDefaultBytes = 256ull << 20;
  static constexpr uint64_t kSizeFactor = 10;
  static constexpr uint64_t kDefaultEntries = 10000;
};

/// What read_bundle does with each packet of a bundle, in the archive's
/// order: begin, its bytes in pieces, end. A step that fails returns false
/// with the outcome that reading then ends with (bad_name or failed).
struct PacketSink {
  virtual ~PacketSink() = default;
  virtual bool begin(const std::string& name, Unpacked& error) = 0;
  virtual bool write(const char* data, std::size_t size, Unpacked& error) = 0;
  virtual bool end(Unpacked& error) = 0;
};

/// Reads every packet of the bundle into sink, under its entry_packet_name,
/// checking the archive as unpack_bundle does; the names handed over are in
/// the outcome. The bundle is only ever read.
Unpacked read_bundle(const std::string& bundle, const os::FileInfo& info,
                     const BundleLimits& limits, PacketSink& sink);

/// The bytes that a bundle of this size may unpack to under the limits.
uint64_t unpacked_bytes_limit(const BundleLimits& limits, uint64_t bundle_size);

/// Unpacks every entry of the bundle into the directory dir, which exists and
/// is empty, each under its entry_packet_name, with the bundle's permission
/// bits, owner and group (where the process may set them), synced and closed.
/// When the kind is not ok, dir may hold some of it; the bundle itself is
/// only ever read. An entry that is no packet is passed over: the kind is
/// then not_packets, its reason names the first such entry, and the packets
/// beside it are unpacked and named as for ok.
Unpacked unpack_bundle(const std::string& bundle, const std::string& dir, const os::FileInfo& info,
                       const BundleLimits& limits = {});

#endif
