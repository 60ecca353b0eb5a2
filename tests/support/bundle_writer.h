// Bundles for the tests of chaffer-inbound, written with libarchive's writer:
// any entry a hostile archive may hold, in ZIP or 7-Zip.
#ifndef CHAFFER_TESTS_BUNDLE_WRITER_H
#define CHAFFER_TESTS_BUNDLE_WRITER_H

#include <filesystem>
#include <string>
#include <vector>

struct BundleEntry {
  std::string path;   ///< the entry's name as the archive stores it
  std::string bytes;  ///< a plain file's contents
  enum Type { file, directory, symbolic_link } type = file;
  std::string target = "";          ///< what a symbolic link points to
  std::filesystem::path from = "";  ///< a plain file's contents from this file instead
};

/// zip_utf8 marks the entries' names as UTF-8, as newer packers do;
/// zip_encrypted encrypts each entry (traditional PKWARE, password "x").
enum class BundleFormat { zip, zip_stored, zip_utf8, zip_encrypted, seven_zip };

/// The bytes of an archive holding the entries in order.
std::string make_bundle(const std::vector<BundleEntry>& entries,
                        BundleFormat format = BundleFormat::zip);

/// The same written to a file, for entries too large to hold in memory.
void write_bundle(const std::filesystem::path& path, const std::vector<BundleEntry>& entries,
                  BundleFormat format = BundleFormat::zip);

#endif
