// The record of a kill that each message's copy in a quarantine packet
// carries, for tests that compare a quarantine packet byte for byte: the
// record's time stamp is the run's clock, so it is matched by its shape and
// the rest of the record, and of the packet, exactly.
#ifndef CHAFFER_TESTS_KILL_RECORD_H
#define CHAFFER_TESTS_KILL_RECORD_H

#include <string>
#include <vector>

#include "support/packet_builder.h"

constexpr const char* kKillTag =
    "\x01"
    "CHAFFER-KILLED: ";

/// Whether text at at has the shape of a record's time stamp,
/// "2027-01-04T15:30:33Z".
inline bool kill_stamp_at(const std::string& text, std::size_t at) {
  const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() < at + shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = text[at + i];
    if (shape[i] == 'd' ? c < '0' || c > '9' : c != shape[i]) return false;
  }
  return true;
}

/// Every record's time stamp, where it has the shape of one, as "<WHEN>":
/// a stamp of any other shape stays and fails the comparison. With files,
/// the rule file's or match file's name too, as "<FILE>", for runs that
/// name the same file by different paths.
inline std::string mask_kill_stamps(std::string bytes, bool files = false) {
  const std::string tag = kKillTag;
  for (std::size_t at = bytes.find(tag); at != std::string::npos; at = bytes.find(tag, at + 1)) {
    if (!kill_stamp_at(bytes, at + tag.size())) continue;
    bytes.replace(at + tag.size(), 20, "<WHEN>");
    if (!files) continue;
    // "<WHEN> RULE line N "FILE" ...": the file is the first quoted text.
    const std::size_t open = bytes.find('"', at);
    const std::size_t close = open == std::string::npos ? open : bytes.find('"', open + 1);
    if (close != std::string::npos) bytes.replace(open + 1, close - open - 1, "<FILE>");
  }
  return bytes;
}

/// The packet without the records, each a line from its tag after a NUL or
/// CR to its CR: the messages as they came, for tests that count them.
inline std::string without_kill_records(std::string bytes) {
  const std::string tag = kKillTag;
  for (std::size_t at = bytes.find(tag); at != std::string::npos; at = bytes.find(tag, at)) {
    const std::size_t cr = bytes.find('\r', at);
    if (at == 0 || (bytes[at - 1] != '\0' && bytes[at - 1] != '\r') || cr == std::string::npos) {
      ++at;
      continue;
    }
    bytes.erase(at, cr + 1 - at);
  }
  return bytes;
}

/// Every record's time stamp, in the order of the packet.
inline std::vector<std::string> kill_stamps(const std::string& bytes) {
  const std::string tag = kKillTag;
  std::vector<std::string> stamps;
  for (std::size_t at = bytes.find(tag); at != std::string::npos; at = bytes.find(tag, at + 1))
    if (kill_stamp_at(bytes, at + tag.size())) stamps.push_back(bytes.substr(at + tag.size(), 20));
  return stamps;
}

/// A text as a record quotes it: '"' and '\\' escaped (the tests' texts
/// have no control bytes).
inline std::string record_quoted(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

/// The record line as a masked quarantine packet shows it.
inline std::string kill_record(const std::string& rule, unsigned line, const std::string& file,
                               const std::string& text, const std::string& reason = "") {
  return "\x01"
         "CHAFFER-KILLED: <WHEN> " +
         rule + " line " + std::to_string(line) + " " + record_quoted(file) + " " +
         record_quoted(text) + " " + record_quoted(reason) + "\r";
}

/// The message as its copy in the quarantine holds it: the record after the
/// AREA line (at the end of a body of an AREA line without its CR), or
/// first in a body without one.
inline TestMessage with_record(TestMessage m, const std::string& record) {
  std::size_t at = 0;
  if (m.body.compare(0, 5, "AREA:") == 0) {
    const std::size_t cr = m.body.find('\r');
    at = cr == std::string::npos ? m.body.size() : cr + 1;
  }
  m.body.insert(at, record);
  return m;
}

/// The same record for each message.
inline std::vector<TestMessage> with_record(std::vector<TestMessage> messages,
                                            const std::string& record) {
  for (TestMessage& m : messages) m = with_record(m, record);
  return messages;
}

#endif
