/*
 * Fills a message record from a test message as reading would leave it, in a buffer that the
 * record owns.
 */
#include "support/message_record.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

template <std::size_t N>
void put_text(char (&field)[N], const std::string& text) {
  if (text.size() >= N) throw std::length_error("no room in a field of the record for " + text);
  std::memcpy(field, text.c_str(), text.size() + 1);
}

}  // namespace

MessageRecord::MessageRecord() : MessageFields{}, buffer_(new char[kMsgBufferSize]) {
  msgbuffer = buffer_.get();
}

void MessageRecord::set(const TestMessage& m) {
  put_text(to_name, m.to);
  put_text(from_name, m.from);
  put_text(subject, m.subject);
  // A body of kChunkLimit bytes fits whole and gets its NUL; one byte more sets more_body, and
  // kChunkLimit + 1 bytes stand without one.
  more_body = m.body.size() > kChunkLimit;
  chunk_size = std::min(m.body.size(), kChunkLimit + 1);
  std::memcpy(msgbuffer, m.body.data(), chunk_size);
  if (!more_body) msgbuffer[chunk_size] = '\0';
  chunk = msgbuffer;
}
