// Files of hundreds of megabytes for the tests, described instead of held:
// a list of spans, each a short pattern repeated to a length. They are written
// and compared as streams, so the test's own memory stays small (it counts in
// a forked child's peak resident set).
#ifndef CHAFFER_TESTS_BIG_FILE_H
#define CHAFFER_TESTS_BIG_FILE_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/packet_builder.h"

struct Span {
  std::string pattern;  ///< repeated from its first byte on
  uint64_t length;
};

class BigFile {
 public:
  BigFile& add(const std::string& bytes) { return add(bytes, bytes.size()); }
  BigFile& add(const std::string& pattern, uint64_t length);
  /// A packed message whose body is pattern repeated to body_length, and its NUL.
  BigFile& add_message(const TestMessage& fields, const std::string& body_start,
                       const std::string& pattern, uint64_t body_length);

  uint64_t size() const;
  void write(const std::filesystem::path& path) const;
  /// True when the file holds exactly these bytes.
  bool matches(const std::filesystem::path& path) const;

 private:
  std::vector<Span> spans_;
};

/// A directory for files of about bytes in all: under /dev/shm when it has the
/// room, else under the temporary directory; empty when neither has.
std::filesystem::path big_file_base(uint64_t bytes);

#endif
