#include "inbound/bundle.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <memory>
#include <set>

#include "inbound/names.h"

const char* const kBundleFormats = "ZIP, 7-Zip, RAR or LHA";

namespace {

constexpr std::size_t kBlock = 64 * 1024;

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

// Closes what it holds when the unpacking stops half way.
struct OpenFile {
  os::Handle h = os::kNoHandle;
  ~OpenFile() {
    if (h != os::kNoHandle) os::close(h);
  }
};

Unpacked outcome(Unpacked::Kind kind, std::string reason, std::string detail = "") {
  Unpacked u;
  u.kind = kind;
  u.reason = std::move(reason);
  u.detail = std::move(detail);
  return u;
}

Unpacked failure(const std::string& label, int err) {
  return outcome(Unpacked::failed, "", label + ": " + os::error_text(err));
}

// What libarchive said went wrong: it has no format for the bundle at all,
// or the archive breaks off or does not check out somewhere.
Unpacked unreadable(struct archive* a) {
  const char* text = archive_error_string(a);
  std::string detail = text ? text : "no reason given";
  if (archive_format(a) == 0)
    return outcome(Unpacked::unreadable, std::string("not a ") + kBundleFormats + " archive",
                   detail);
  return outcome(Unpacked::damaged, "damaged archive", detail);
}

}  // namespace

Unpacked unpack_bundle(const std::string& bundle, const std::string& dir,
                       const os::FileInfo& info) {
  OpenFile in;
  in.h = os::open_read(bundle.c_str());
  if (in.h == os::kNoHandle) return failure(bundle, errno);
  std::unique_ptr<struct archive, ArchiveCloser> a(archive_read_new());
  if (!a) return failure(bundle, ENOMEM);
  // The formats that FidoNet packers write and libarchive reads; no "raw" or
  // "empty", which would take any file for an archive.
  archive_read_support_format_zip(a.get());
  archive_read_support_format_7zip(a.get());
  archive_read_support_format_rar(a.get());
  archive_read_support_format_rar5(a.get());
  archive_read_support_format_lha(a.get());
  if (archive_read_open_fd(a.get(), in.h, kBlock) != ARCHIVE_OK) return unreadable(a.get());

  std::unique_ptr<char[]> buffer(new char[kBlock]);
  std::set<std::string> names;
  Unpacked result;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // A warning too: a name that could not be converted, a header that does
    // not check out. What the tosser makes of it is the tosser's business.
    if (r != ARCHIVE_OK) return unreadable(a.get());
    const char* raw = archive_entry_pathname(entry);
    std::string path = raw ? raw : "";
    std::string name = entry_packet_name(path);
    if (name.empty() || archive_entry_filetype(entry) != AE_IFREG ||
        archive_entry_hardlink(entry) || archive_entry_symlink(entry))
      return outcome(Unpacked::not_packets, "holds " + printable(path) + ", which is no packet");
    if (!names.insert(name).second)
      return outcome(Unpacked::not_packets, "holds two packets named " + name);

    std::string target = dir + "/" + name;
    OpenFile out;
    out.h = os::create_new(target.c_str(), info.mode);
    if (out.h == os::kNoHandle) return failure(target, errno);
    // The tosser's user must still read it when root runs this from cron.
    if (!os::copy_owner(out.h, info)) return failure(target, errno);
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buffer.get(), kBlock);
      if (n == 0) break;
      if (n < 0) return unreadable(a.get());
      if (!os::write_all(out.h, buffer.get(), static_cast<std::size_t>(n)))
        return failure(target, errno);
    }
    // On the disk before the directory is marked complete.
    if (!os::sync(out.h)) return failure(target, errno);
    os::Handle h = out.h;
    out.h = os::kNoHandle;
    if (!os::close(h)) return failure(target, errno);
    result.names.push_back(name);
  }
  if (result.names.empty()) return outcome(Unpacked::not_packets, "holds no packets");
  return result;
}
