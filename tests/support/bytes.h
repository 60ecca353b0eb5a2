// Comparing byte strings (packets, files) so that a failure says where they
// part, instead of printing both of them whole, or nothing but "false".
#ifndef CHAFFER_TESTS_BYTES_H
#define CHAFFER_TESTS_BYTES_H

#include <string>

#include <gtest/gtest.h>

/// Success when actual holds exactly the bytes of expected. Else the message
/// gives both sizes, the offset of the first byte that differs (or where the
/// shorter one ends), and both strings escaped around it:
///   EXPECT_TRUE(same_bytes(read_file(dir.path / "in.pkt"), packet));
testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected);

#endif
