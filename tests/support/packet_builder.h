// Builds packets byte by byte for the tests, so that each case states only
// what matters to it.
#ifndef CHAFFER_TESTS_PACKET_BUILDER_H
#define CHAFFER_TESTS_PACKET_BUILDER_H

#include <cstdint>
#include <string>
#include <vector>

struct TestMessage {
  std::string to = "All";
  std::string from = "John Doe";
  std::string subject = "Hello";
  std::string body = "AREA:TEST.ECHO\rHello world.\r";
  uint16_t type = 2;
};

struct TestDate {
  int16_t year = 1996, month = 4, day = 3, hour = 9, minute = 5, second = 0;
};

/// A 58-byte packet header with the date fields set and the rest patterned.
std::string packet_header(const TestDate& date = {});

/// One packed message: 34-byte header, then the four NUL-ended texts.
std::string packed_message(const TestMessage& m);

/// Header, messages and the two closing zero bytes.
std::string build_packet(const std::vector<TestMessage>& messages, const TestDate& date = {});

/// A body of the given size that begins with an AREA line.
std::string echo_body(const std::string& area, std::size_t size);

#endif
