#include "support/bytes.h"

#include <algorithm>
#include <cstdio>

namespace {

// Bytes shown before the first difference and from it on.
constexpr std::size_t kBefore = 16;
constexpr std::size_t kFrom = 24;

// Bytes as a C string literal writes them, so that NULs, CRs and the bytes
// from 0x80 on are seen as what they are.
std::string escaped(const std::string& bytes, std::size_t begin, std::size_t end) {
  std::string text;
  for (std::size_t i = begin; i < end; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '"' || c == '\\') {
      text += '\\';
      text += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      text += hex;
    } else {
      text += static_cast<char>(c);
    }
  }
  return text;
}

}  // namespace

testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return testing::AssertionSuccess();
  std::size_t common = std::min(actual.size(), expected.size());
  std::size_t at = static_cast<std::size_t>(
      std::mismatch(actual.begin(), actual.begin() + static_cast<std::ptrdiff_t>(common),
                    expected.begin())
          .first -
      actual.begin());
  testing::AssertionResult failure = testing::AssertionFailure();
  failure << "the bytes differ: actual " << actual.size() << " bytes, expected " << expected.size()
          << " bytes, first difference at offset " << at;
  if (at == common) {
    failure << " (where the " << (actual.size() < expected.size() ? "actual" : "expected")
            << " bytes end)";
  } else {
    char bytes[40];
    std::snprintf(bytes, sizeof bytes, " (0x%02x where 0x%02x is expected)",
                  static_cast<unsigned char>(actual[at]), static_cast<unsigned char>(expected[at]));
    failure << bytes;
  }
  // The bytes before the difference are the same in both, and so is their
  // escaped text: a caret under both lines points at the first that differs.
  std::size_t begin = at > kBefore ? at - kBefore : 0;
  std::string open = begin > 0 ? "..\"" : "\"";
  auto line = [&](const char* name, const std::string& bytes) {
    std::size_t end = std::min(at + kFrom, bytes.size());
    return std::string("\n  ") + name + " from offset " + std::to_string(begin) + ": " + open +
           escaped(bytes, begin, end) + (end < bytes.size() ? "\".." : "\" (end)");
  };
  std::size_t caret = std::string("  expected from offset " + std::to_string(begin) + ": ").size() +
                      open.size() + escaped(expected, begin, at).size();
  failure << line("actual  ", actual) << line("expected", expected) << "\n"
          << std::string(caret, ' ') << "^";
  return failure;
}
