/*
 * Writes archives through libarchive, one entry after another. write_bundle gets a configured
 * writer from new_writer, opens it on the path and hands it to add_entries, which writes each
 * header and its data, then closes and frees the writer. make_bundle runs the same path on a
 * temporary file and reads the bytes back. Failures in setup, headers, data and closing are thrown
 * by check.
 */
#include "support/bundle_writer.h"

#include <archive.h>
#include <archive_entry.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

// libarchive's status codes fall as they get worse, so warnings pass and ARCHIVE_FAILED and
// ARCHIVE_FATAL throw. The error string can be null, hence the "?".
void check(struct archive* a, int r, const char* what) {
  if (r < ARCHIVE_WARN)
    throw std::runtime_error(std::string(what) + ": " +
                             (archive_error_string(a) ? archive_error_string(a) : "?"));
}

// The writer comes back configured but not opened, since format and options have to be set before
// opening. The caller owns it until add_entries frees it.
struct archive* new_writer(BundleFormat format) {
  struct archive* a = archive_write_new();
  if (format == BundleFormat::seven_zip) {
    check(a, archive_write_set_format_7zip(a), "7zip");
  } else {
    check(a, archive_write_set_format_zip(a), "zip");
    if (format == BundleFormat::zip_stored)
      check(a, archive_write_set_options(a, "zip:compression=store"), "store");
    if (format == BundleFormat::zip_utf8)
      check(a, archive_write_set_options(a, "zip:hdrcharset=UTF-8"), "hdrcharset");
    if (format == BundleFormat::zip_encrypted) {
      check(a, archive_write_set_options(a, "zip:encryption=zipcrypt"), "encryption");
      check(a, archive_write_set_passphrase(a, "x"), "passphrase");
    }
  }
  return a;
}

// Ends the archive as well: the writer is closed and freed here and must not be used after the
// call.
void add_entries(struct archive* a, const std::vector<BundleEntry>& entries, BundleFormat format) {
  for (const BundleEntry& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    // The bytes as they are, whatever this process's locale makes of them.
    if (format == BundleFormat::zip_utf8)
      archive_entry_set_pathname_utf8(entry, e.path.c_str());
    else
      archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_mtime(entry, 828522300, 0);  // 1996
    // Declared outside the switch because the contents are read only after the header is written.
    // Whether it is open then tells a file's contents from those held in bytes.
    std::ifstream from;
    switch (e.type) {
      case BundleEntry::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        if (!e.from.empty()) {
          // The size has to be known before the header is written, so it is taken from the file
          // system and not from the reading below.
          archive_entry_set_size(entry,
                                 static_cast<la_int64_t>(std::filesystem::file_size(e.from)));
          from.open(e.from, std::ios::binary);
        } else {
          archive_entry_set_size(entry, static_cast<la_int64_t>(e.bytes.size()));
        }
        break;
      case BundleEntry::directory:
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_perm(entry, 0755);
        break;
      case BundleEntry::symbolic_link:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_perm(entry, 0777);
        archive_entry_set_symlink(entry, e.target.c_str());
        break;
    }
    check(a, archive_write_header(a, entry), "header");
    if (e.type == BundleEntry::file) {
      if (from.is_open()) {
        // The last read is usually short and fails, yet leaves bytes to write, which is why gcount
        // is tested too. A file of 2.5 MiB gives two full blocks, then one of 524288 bytes, then a
        // read of 0 that ends the loop.
        std::string block(1 << 20, '\0');
        while (from.read(block.data(), static_cast<std::streamsize>(block.size())) ||
               from.gcount() > 0) {
          // archive_write_data returns a byte count or a negative status; passing ARCHIVE_FATAL
          // makes check throw for any negative one.
          if (archive_write_data(a, block.data(), static_cast<std::size_t>(from.gcount())) < 0)
            check(a, ARCHIVE_FATAL, "data");
        }
      } else if (!e.bytes.empty() && archive_write_data(a, e.bytes.data(), e.bytes.size()) < 0) {
        check(a, ARCHIVE_FATAL, "data");
      }
    }
    archive_entry_free(entry);
  }
  // Closing writes the archive's closing records, so it can fail too and is checked before the
  // writer is freed.
  check(a, archive_write_close(a), "close");
  archive_write_free(a);
}

}  // namespace

std::string make_bundle(const std::vector<BundleEntry>& entries, BundleFormat format) {
  // Through a file: the memory writer wants its size known beforehand.
  char name[] = "/tmp/chaffer-bundle-XXXXXX";
  // mkstemp replaces the X's in name and creates the file, which reserves the name. The descriptor
  // is not needed, as write_bundle opens the file again by name.
  int fd = mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  close(fd);
  write_bundle(name, entries, format);
  std::ifstream f(name, std::ios::binary);
  // write_bundle has closed the archive by now, so the file is complete when it is read.
  std::string bytes((std::istreambuf_iterator<char>(f)), {});
  std::filesystem::remove(name);
  return bytes;
}

void write_bundle(const std::filesystem::path& path, const std::vector<BundleEntry>& entries,
                  BundleFormat format) {
  struct archive* a = new_writer(format);
  check(a, archive_write_open_filename(a, path.c_str()), "open");
  add_entries(a, entries, format);
}
