/*
 * Puts packets together in memory: a header, then the packed messages, then two zero bytes, with
 * the 16-bit numbers written through put16.
 */
#include "support/packet_builder.h"

namespace {
// The low byte goes first whatever the host's own order: 5020 is 0x139c and goes out as 9c 13.
void put16(std::string& s, int value) {
  s += static_cast<char>(value & 0xff);
  s += static_cast<char>((value >> 8) & 0xff);
}
}  // namespace

std::string packet_header(const TestDate& d) {
  std::string h;
  put16(h, 1);  // orig_node
  put16(h, 2);  // dest_node
  put16(h, d.year);
  put16(h, d.month);
  put16(h, d.day);
  put16(h, d.hour);
  put16(h, d.minute);
  put16(h, d.second);
  put16(h, 0);     // baud
  put16(h, 2);     // packet type
  put16(h, 5020);  // orig_net
  put16(h, 5021);  // dest_net
  h += '\xfe';     // product code
  h += '\x01';     // serial
  h += std::string("SECRET\0\0", 8);
  put16(h, 2);
  put16(h, 2);
  for (int i = 0; i < 20; ++i) h += static_cast<char>(0xa0 + i);
  return h;
}

std::string packed_message(const TestMessage& m) {
  std::string s;
  put16(s, m.type);
  put16(s, 10);  // orig_node
  put16(s, 20);  // dest_node
  put16(s, 5020);
  put16(s, 5021);
  put16(s, 0x0100);  // attribute
  put16(s, 0);       // cost
  // The length is given because the literal alone would end at its NUL: 19 characters of date and
  // that NUL make 20 bytes.
  s += std::string("03 Apr 96  09:05:00\0", 20);
  for (const std::string* text : {&m.to, &m.from, &m.subject, &m.body}) {
    s += *text;
    s += '\0';
  }
  return s;
}

std::string build_packet(const std::vector<TestMessage>& messages, const TestDate& date) {
  std::string p = packet_header(date);
  for (const TestMessage& m : messages) p += packed_message(m);
  p += std::string(2, '\0');
  return p;
}

std::string echo_body(const std::string& area, std::size_t size) {
  std::string body = "AREA:" + area + "\r";
  for (std::size_t i = 0; body.size() < size; ++i)
    body += static_cast<char>(i % 61 == 60 ? '\r' : 'a' + static_cast<char>(i % 26));
  // The loop adds nothing when the AREA line already reaches size, and the line itself is then cut
  // to it.
  body.resize(size);
  return body;
}
