#include "filter/report.h"

#include <chrono>
#include <cstdio>

namespace {

// Formats into a string sized by a first dry run: names and subjects are
// bounded, but the packet path is not.
template <typename... Args>
std::string format(const char* fmt, Args... args) {
  int n = std::snprintf(nullptr, 0, fmt, args...);
  std::string s(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(s.data(), s.size(), fmt, args...);
  s.resize(static_cast<std::size_t>(n));
  return s;
}

}  // namespace

int32_t tick_now() {
  using namespace std::chrono;
  double seconds = duration<double>(steady_clock::now().time_since_epoch()).count();
  // Through an unsigned 64-bit value, so the counter wraps instead of overflowing.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(seconds * 18.2)));
}

long elapsed_seconds(int32_t start, int32_t end) {
  auto ticks = static_cast<int32_t>(static_cast<uint32_t>(end) - static_cast<uint32_t>(start));
  return static_cast<long>(ticks / 18.2);
}

std::string processing_line(const TimeStamp& stamp, const char* packet_path, const PacketDate& d) {
  return format("\n%s CHAFFER Processing packet  : %s, %02d.%02d.%4d %02d:%02d:%02d", stamp.text,
                packet_path, d.day, d.month, d.year, d.hour, d.minute, d.second);
}

namespace {

// The part that kill and audit lines share: "STAMP CHAFFER WHAT AREA: From
// to To Subj:S". Put together by hand: it is the one line printed per
// message.
std::string message_line(const TimeStamp& stamp, const char* what, const MessageFields& m) {
  std::string line;
  line.reserve(256);
  line += '\n';
  line += stamp.text;
  line += " CHAFFER ";
  line += what;
  line += ' ';
  line += m.area_tag;
  line += ": ";
  line += m.from_name;
  line += " to ";
  line += m.to_name;
  line += " Subj:";
  line += m.subject;
  return line;
}

std::string by_match_rule(std::string line, unsigned rule_number, std::string_view reason) {
  line += " by match rule: ";
  line += std::to_string(rule_number);
  if (!reason.empty()) {
    line += " (";
    line += reason;
    line += ')';
  }
  return line;
}

}  // namespace

std::string killed_line(const TimeStamp& stamp, const MessageFields& m, unsigned rule_number) {
  std::string line = message_line(stamp, "Killed", m);
  line += " by rule: ";
  line += std::to_string(rule_number);
  return line;
}

std::string match_killed_line(const TimeStamp& stamp, const MessageFields& m, unsigned rule_number,
                              std::string_view reason) {
  return by_match_rule(message_line(stamp, "Killed", m), rule_number, reason);
}

std::string audit_line(const TimeStamp& stamp, const MessageFields& m, unsigned rule_number,
                       std::string_view reason) {
  return by_match_rule(message_line(stamp, "Audit", m), rule_number, reason);
}

std::string summary_line(const TimeStamp& stamp, long killed, long messages, long seconds) {
  return format("\n%s CHAFFER Killed: %ld/%ld in %lds", stamp.text, killed, messages, seconds);
}

std::string released_line(const TimeStamp& stamp, const std::string& name) {
  // Appended piece by piece: MinGW's g++ 12 at -O3 takes "\n" + string for
  // an overlapping copy (a false -Wrestrict).
  std::string line = "\n";
  line += stamp.text;
  line += " CHAFFER Released ";
  line += name;
  line += ": passed unfiltered, as chaffer-release wrote it";
  return line;
}
