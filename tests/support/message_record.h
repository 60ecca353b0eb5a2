// The message record of a run, for the tests and the fuzzers that drive the
// packet and rule code without a program around it: the record with the body
// buffer that the program allocates for it.
#ifndef CHAFFER_TESTS_MESSAGE_RECORD_H
#define CHAFFER_TESTS_MESSAGE_RECORD_H

#include <memory>

#include "packet/packet.h"
#include "support/packet_builder.h"

/// Passes as the MessageFields it is. Not copyable: msgbuffer points into it.
struct MessageRecord : MessageFields {
  MessageRecord();
  MessageRecord(const MessageRecord&) = delete;
  MessageRecord& operator=(const MessageRecord&) = delete;

  /// The fields as read_message leaves them for m: the names and the subject,
  /// and the body as the first chunk in msgbuffer, cut after kChunkLimit + 1
  /// bytes and then without its NUL. Throws when a text does not fit its field.
  void set(const TestMessage& m);

 private:
  std::unique_ptr<char[]> buffer_;
};

#endif
