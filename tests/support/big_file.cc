/*
 * Turns a list of spans into a byte stream and either writes it to disk or compares a file with
 * it, block by block. Both write and matches run generate over the same spans and differ only in
 * the sink they pass, so what one writes the other accepts. The add methods only append spans, in
 * file order, and size sums their lengths.
 */
#include "support/big_file.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlock = 1 << 20;

// Hands the file's bytes to sink in blocks of at most kBlock.
template <typename Sink>
void generate(const std::vector<Span>& spans, Sink sink) {
  // Spans with the same pattern share one prepared block, so memory grows with the number of
  // distinct patterns and not with the lengths.
  std::map<std::string, std::string> blocks;
  for (const Span& span : spans) {
    if (span.pattern.empty() || span.length == 0) continue;
    if (span.length <= span.pattern.size()) {
      sink(span.pattern.data(), static_cast<std::size_t>(span.length));
      continue;
    }
    // A block of the pattern with a pattern's length to spare, so that any
    // phase of it can be handed out in one piece.
    std::string& repeated = blocks[span.pattern];
    while (repeated.size() < kBlock + span.pattern.size()) repeated += span.pattern;
    for (uint64_t done = 0; done < span.length;) {
      std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(kBlock, span.length - done));
      // The start offset keeps the pattern in step across blocks. With a 3-byte pattern the second
      // block starts at 1048576 % 3 = 1, the pattern's second byte.
      sink(repeated.data() + done % span.pattern.size(), n);
      done += n;
    }
  }
}

}  // namespace

BigFile& BigFile::add(const std::string& pattern, uint64_t length) {
  spans_.push_back({pattern, length});
  return *this;
}

BigFile& BigFile::add_message(const TestMessage& fields, const std::string& body_start,
                              const std::string& pattern, uint64_t body_length) {
  // body_length counts body_start too and must not be less than its size, as the subtraction below
  // is unsigned. With 10 bytes of body_start and a body_length of 100, 90 bytes of pattern follow.
  TestMessage head = fields;
  head.body = body_start;
  std::string packed = packed_message(head);
  add(packed.substr(0, packed.size() - 1));  // all but the body's NUL
  add(pattern, body_length - body_start.size());
  return add(std::string(1, '\0'));
}

uint64_t BigFile::size() const {
  uint64_t n = 0;
  for (const Span& s : spans_) n += s.length;
  return n;
}

void BigFile::write(const fs::path& path) const {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  generate(spans_, [&](const char* data, std::size_t n) {
    f.write(data, static_cast<std::streamsize>(n));
  });
  // Closing flushes what is still buffered, so the stream is tested only afterwards; a disk that
  // fills at the very end would otherwise go unnoticed.
  f.close();
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

bool BigFile::matches(const fs::path& path) const {
  std::error_code ec;
  // The sink below reads only as many bytes as the spans hold, so extra bytes at the file's end
  // are caught by this comparison alone. A file that cannot be sized counts as different.
  if (fs::file_size(path, ec) != size() || ec) return false;
  std::ifstream f(path, std::ios::binary);
  std::string got(kBlock, '\0');
  bool same = true;
  generate(spans_, [&](const char* data, std::size_t n) {
    // generate cannot be stopped early, so after the first difference the remaining blocks are
    // passed over unread.
    if (!same) return;
    f.read(got.data(), static_cast<std::streamsize>(n));
    same = f.gcount() == static_cast<std::streamsize>(n) && std::memcmp(got.data(), data, n) == 0;
  });
  return same;
}

fs::path big_file_base(uint64_t bytes) {
  for (fs::path base : {fs::path("/dev/shm"), fs::temp_directory_path()}) {
    struct statvfs st;
    // Asks for a quarter more than the files need: 400 MB require over 500 MB free. f_bavail
    // counts blocks open to unprivileged users, in units of f_frsize.
    if (statvfs(base.c_str(), &st) == 0 &&
        static_cast<uint64_t>(st.f_bavail) * st.f_frsize > bytes + bytes / 4)
      return base;
  }
  return {};
}
