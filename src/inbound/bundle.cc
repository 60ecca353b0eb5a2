#include "inbound/bundle.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <memory>
#include <set>

#include "fail/fail.h"
#include "inbound/names.h"
#include "program/program.h"

const char* const kBundleFormats = "ZIP, 7-Zip, RAR or LHA";

namespace {

constexpr std::size_t kBlock = 64 * 1024;

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

Unpacked outcome(Unpacked::Kind kind, std::string reason, std::string detail = "") {
  Unpacked u;
  u.kind = kind;
  u.reason = std::move(reason);
  u.detail = std::move(detail);
  return u;
}

Unpacked failure(const std::string& label, int err) {
  return outcome(Unpacked::failed, "", error_of(label, err));
}

// What libarchive said went wrong: it has no format for the bundle at all,
// or the archive breaks off or does not check out somewhere.
Unpacked unreadable(struct archive* a) {
  const char* text = archive_error_string(a);
  std::string detail = text ? text : "no reason given";
  // The format first: where libarchive found none, its reader's format is
  // left past the end of its table, and asking it about encryption calls
  // whatever lies there (a crash on Windows).
  if (archive_format(a) == 0)
    return outcome(Unpacked::unreadable, std::string("not a ") + kBundleFormats + " archive",
                   detail);
  if (archive_read_has_encrypted_entries(a) > 0)
    return outcome(Unpacked::encrypted, "holds an encrypted entry", detail);
  return outcome(Unpacked::damaged, "damaged archive", detail);
}

struct archive* new_reader(bool streaming_zip) {
  struct archive* a = archive_read_new();
  if (!a) return nullptr;
  if (streaming_zip) {
    archive_read_support_format_zip_streamable(a);
    return a;
  }
  // The formats that FidoNet packers write and libarchive reads; no "raw" or
  // "empty", which would take any file for an archive. A ZIP is read by its
  // central directory: read from the front, one cut short at an entry's end
  // would look complete.
  archive_read_support_format_zip_seekable(a);
  archive_read_support_format_7zip(a);
  archive_read_support_format_rar(a);
  archive_read_support_format_rar5(a);
  archive_read_support_format_lha(a);
  return a;
}

// Entry names stored as UTF-8 must convert to this locale's for libarchive
// to hand them over without a warning; the C locale takes only ASCII.
void use_utf8_names() {
  static const bool done = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"})
      if (std::setlocale(LC_CTYPE, name)) return true;
    return false;
  }();
  (void)done;
}

// A bundle that no reader here takes: a ZIP cut short, when the reader from
// the front still knows it.
Unpacked no_format(const std::string& bundle, struct archive* first) {
  Unpacked u = unreadable(first);
  os::OwnedHandle in;
  in.h = os::open_read(bundle.c_str());
  if (in.h == os::kNoHandle) return failure(bundle, errno);
  std::unique_ptr<struct archive, ArchiveCloser> a(new_reader(true));
  if (!a) return failure(bundle, ENOMEM);
  if (archive_read_open_fd(a.get(), in.h, kBlock) != ARCHIVE_OK) return u;
  // An empty ZIP, which is no more than its end: the reader by the central
  // directory passes over that.
  struct archive_entry* entry = nullptr;
  if (archive_read_next_header(a.get(), &entry) == ARCHIVE_EOF)
    return outcome(Unpacked::not_packets, "holds no packets");
  return outcome(Unpacked::cut_short, "cut short");
}

// The entry's name as libarchive gives it, in this locale or else as UTF-8.
std::string entry_path(struct archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  if (!name) name = archive_entry_pathname_utf8(entry);
  return name ? name : "";
}

}  // namespace

uint64_t unpacked_bytes_limit(const BundleLimits& limits, uint64_t bundle_size) {
  if (limits.bytes) return limits.bytes;
  uint64_t scaled = bundle_size > UINT64_MAX / BundleLimits::kSizeFactor
                        ? UINT64_MAX
                        : bundle_size * BundleLimits::kSizeFactor;
  return std::max(BundleLimits::kDefaultBytes, scaled);
}

Unpacked read_bundle(const std::string& bundle, const os::FileInfo& info,
                     const BundleLimits& limits, PacketSink& sink) {
  use_utf8_names();
  os::OwnedHandle in;
  in.h = os::open_read(bundle.c_str());
  if (in.h == os::kNoHandle) return failure(bundle, errno);
  std::unique_ptr<struct archive, ArchiveCloser> a(new_reader(false));
  if (!a) return failure(bundle, ENOMEM);
  if (archive_read_open_fd(a.get(), in.h, kBlock) != ARCHIVE_OK) {
    if (archive_format(a.get()) == 0) return no_format(bundle, a.get());
    return unreadable(a.get());
  }

  const uint64_t max_bytes = unpacked_bytes_limit(limits, info.size);
  const std::string too_large =
      "unpacks to more than " + std::to_string(max_bytes) + (max_bytes == 1 ? " byte" : " bytes");
  uint64_t bytes = 0, entries = 0;
  std::unique_ptr<char[]> buffer(new char[kBlock]);
  std::set<std::string> names;
  Unpacked result;
  std::string others;  // why the first entry that is no packet is none
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN || !entry) return unreadable(a.get());
    if (++entries > limits.entries)
      return outcome(Unpacked::over_limit, "more than " + std::to_string(limits.entries) +
                                               (limits.entries == 1 ? " entry" : " entries"));
    std::string path = entry_path(entry);
    std::string name = entry_packet_name(path);
    if (name.empty() || archive_entry_filetype(entry) != AE_IFREG ||
        archive_entry_hardlink(entry) || archive_entry_symlink(entry)) {
      // Passed over, and the first of them named: the packets beside it may
      // still be filtered, while the bundle that holds the rest is the
      // caller's to keep from the tosser.
      if (others.empty()) {
        std::string last = last_component(path);
        if (path.empty())
          others = "holds an entry without a name";
        else if (name.empty() && is_packet_name(last) && last.size() > kMaxEntryName)
          others = "holds " + shown_name(path) + ", a name longer than " +
                   std::to_string(kMaxEntryName) + " bytes";
        else
          others = "holds " + shown_name(path) + ", which is no packet";
      }
      continue;
    }
    // Any other warning: a header that does not check out. What the tosser
    // makes of it is the tosser's business.
    if (r != ARCHIVE_OK) return unreadable(a.get());
    if (archive_entry_is_encrypted(entry))
      return outcome(Unpacked::encrypted, "holds an encrypted entry");
    if (!names.insert(name).second)
      return outcome(Unpacked::not_packets, "holds two packets named " + name);
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0 &&
        static_cast<uint64_t>(archive_entry_size(entry)) > max_bytes - bytes)
      return outcome(Unpacked::over_limit, too_large);

    Unpacked error;
    if (!sink.begin(name, error)) return error;
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buffer.get(), kBlock);
      if (n == 0) break;
      if (n < 0) return unreadable(a.get());
      if (static_cast<uint64_t>(n) > max_bytes - bytes)
        return outcome(Unpacked::over_limit, too_large);
      bytes += static_cast<uint64_t>(n);
      if (!sink.write(buffer.get(), static_cast<std::size_t>(n), error)) return error;
    }
    if (!sink.end(error)) return error;
    result.names.push_back(name);
  }
  if (!others.empty()) {
    result.kind = Unpacked::not_packets;
    result.reason = others;
  } else if (result.names.empty()) {
    return outcome(Unpacked::not_packets, "holds no packets");
  }
  return result;
}

namespace {

// Each packet into a file of its own in dir.
struct FileSink : PacketSink {
  const std::string& dir;
  const os::FileInfo& info;
  os::OwnedHandle out;
  std::string target;
  FileSink(const std::string& d, const os::FileInfo& i) : dir(d), info(i) {}

  bool begin(const std::string& name, Unpacked& error) override {
    target = dir + "/" + name;
    out.h = os::create_new(target.c_str(), info.mode);
    if (out.h == os::kNoHandle) {
      // A name this file system cannot hold stays a name it cannot hold.
      if (errno == EINVAL || errno == EILSEQ || errno == ENAMETOOLONG)
        error = outcome(Unpacked::bad_name, "holds " + name + ", a name this file system refuses",
                        error_of(target, errno));
      else
        error = failure(target, errno);
      return false;
    }
    // The tosser's user must still read it when root runs this from cron.
    if (!os::copy_owner(out.h, info)) return fail(error);
    return true;
  }
  bool write(const char* data, std::size_t size, Unpacked& error) override {
    return os::write_all(out.h, data, size) || fail(error);
  }
  bool end(Unpacked& error) override {
    // On the disk before the directory is marked complete.
    if (!os::sync(out.h)) return fail(error);
    if (!os::close_taken(out.h)) return fail(error);
    return true;
  }
  bool fail(Unpacked& error) const {
    error = failure(target, errno);
    return false;
  }
};

}  // namespace

Unpacked unpack_bundle(const std::string& bundle, const std::string& dir, const os::FileInfo& info,
                       const BundleLimits& limits) {
  FileSink sink(dir, info);
  return read_bundle(bundle, info, limits, sink);
}
