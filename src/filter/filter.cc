#include "filter/filter.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fail/fail.h"
#include "filter/judge_ahead.h"
#include "filter/report.h"
#include "packet/packet.h"
#include "program/program.h"
#include "program/time_stamp.h"

// Cut at a whole escape once the cap is reached: a record never runs past
// a body's first chunk.
void append_record_text(std::string& out, std::string_view text) {
  out += '"';
  std::size_t written = 0;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    char piece[5];
    if (c == '"' || c == '\\') {
      piece[0] = '\\';
      piece[1] = static_cast<char>(c);
      piece[2] = '\0';
    } else if (c < 0x20 || c == 0x7f) {
      std::snprintf(piece, sizeof piece, "\\x%02X", c);
    } else {
      piece[0] = static_cast<char>(c);
      piece[1] = '\0';
    }
    const std::size_t n = std::strlen(piece);
    if (written + n > kKillRecordFieldCap) break;
    out.append(piece, n);
    written += n;
  }
  out += '"';
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One quoted text at p, escapes undone; p moves past its closing quote.
bool take_record_text(std::string_view line, std::size_t& p, std::string& text) {
  text.clear();
  if (p >= line.size() || line[p] != '"') return false;
  for (++p; p < line.size(); ++p) {
    const char c = line[p];
    if (c == '"') {
      ++p;
      return true;
    }
    if (c != '\\') {
      text += c;
      continue;
    }
    if (++p >= line.size()) return false;
    if (line[p] == '"' || line[p] == '\\') {
      text += line[p];
      continue;
    }
    if (line[p] != 'x' || p + 2 >= line.size()) return false;
    const int high = hex_digit(line[p + 1]), low = hex_digit(line[p + 2]);
    if (high < 0 || low < 0) return false;
    text += static_cast<char>(high * 16 + low);
    p += 2;
  }
  return false;
}

// A word up to the next blank at p; p moves past the blank.
bool take_record_word(std::string_view line, std::size_t& p, std::string& word) {
  const std::size_t blank = line.find(' ', p);
  if (blank == std::string_view::npos || blank == p) return false;
  word = std::string(line.substr(p, blank - p));
  p = blank + 1;
  return true;
}

std::string utc_stamp() {
  const os::LocalTime t = os::utc_time();
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", t.year, t.month + 1, t.day,
                t.hour, t.minute, t.second);
  return text;
}

// The record of the kill that the verdicts name, as the kill line names it.
std::string record_of(const Judgement& judged, const FilterRules& by, const char* match_file) {
  KillRecord record;
  record.when = utc_stamp();
  const MatchVerdict& by_match = judged.by_match;
  if (by_match.kill) {
    const MatchRule& rule = by.match.rules[by_match.rule_number - 1];
    // Appended, not "m" + ...: g++ 12 for MinGW sees a memcpy that overlaps in that.
    record.rule = 'm';
    record.rule += std::to_string(by_match.rule_number);
    record.line = rule.line;
    record.file = match_file ? match_file : "";
    record.text = rule.text;
    record.reason = rule.reason;
    if (by_match.held_until) {
      if (!record.reason.empty()) record.reason += "; ";
      record.reason += held_text(by_match.held_until);
    }
  } else {
    const unsigned index = judged.verdict.rule_number - 1u;
    record.rule = std::to_string(judged.verdict.rule_number);
    record.line = by.rules.line[index];
    record.file = std::string(by.rules_file);
    record.text = std::string(by.rules.text[index]);
  }
  return kill_record_line(record);
}

// The input ended inside a body: damage of the packet, or a failed read,
// said as the packet code says it.
[[noreturn]] void body_cut_short(const Reader& in) {
  const std::string label = in.name ? std::string(in.name) + ": unexpected eof" : "unexpected eof";
  if (in.error) fail_errno(label, in.error);
  fail_damaged_errno(label, ENODATA);
}

}  // namespace

std::string kill_record_line(const KillRecord& record) {
  std::string line(kKillRecordTag);
  line += record.when;
  line += ' ';
  line += record.rule;
  line += " line ";
  line += std::to_string(record.line);
  line += ' ';
  append_record_text(line, record.file);
  line += ' ';
  append_record_text(line, record.text);
  line += ' ';
  append_record_text(line, record.reason);
  line += '\r';
  return line;
}

std::size_t kill_record_place(const char* chunk, std::size_t size, bool whole) {
  if (size < 5 || std::memcmp(chunk, "AREA:", 5) != 0) return 0;
  const void* cr = std::memchr(chunk, '\r', size);
  if (cr) return static_cast<std::size_t>(static_cast<const char*>(cr) - chunk) + 1;
  // A body of nothing but an AREA line: after it, where the tag ends at
  // the record's ^A.
  return whole ? size : 0;
}

bool find_kill_record(const char* chunk, std::size_t size, std::size_t& at, std::size_t& length) {
  const std::string_view body(chunk, size);
  if (body.substr(0, kKillRecordTag.size()) == kKillRecordTag) {
    at = 0;
  } else {
    if (body.substr(0, 5) != "AREA:") return false;
    // Right after the AREA line's CR; else the AREA line had none, and the
    // first CR is the record's own. A line of the sender's that looks like
    // one comes after ours.
    const std::size_t cr = body.find('\r');
    if (cr == std::string_view::npos) return false;
    if (body.substr(cr + 1, kKillRecordTag.size()) == kKillRecordTag) {
      at = cr + 1;
    } else {
      at = body.find(kKillRecordTag);
      if (at > cr) return false;
    }
  }
  const std::size_t cr = body.find('\r', at);
  if (cr == std::string_view::npos) return false;
  length = cr + 1 - at;
  return true;
}

bool parse_kill_record(std::string_view line, KillRecord& record) {
  if (line.substr(0, kKillRecordTag.size()) != kKillRecordTag || line.empty() ||
      line.back() != '\r')
    return false;
  line.remove_suffix(1);
  std::size_t p = kKillRecordTag.size();
  std::string word;
  if (!take_record_word(line, p, record.when) || !take_record_word(line, p, record.rule) ||
      !take_record_word(line, p, word) || word != "line" || !take_record_word(line, p, word))
    return false;
  if (word.size() > 9 || word.find_first_not_of("0123456789") != std::string::npos) return false;
  record.line = static_cast<unsigned>(std::strtoul(word.c_str(), nullptr, 10));
  const bool rule_ok =
      (record.rule[0] == 'm' ? record.rule.size() > 1 : true) &&
      record.rule.find_first_not_of("0123456789", record.rule[0] == 'm') == std::string::npos;
  if (!rule_ok || !take_record_text(line, p, record.file) || p >= line.size() || line[p++] != ' ' ||
      !take_record_text(line, p, record.text) || p >= line.size() || line[p++] != ' ' ||
      !take_record_text(line, p, record.reason))
    return false;
  return p == line.size();
}

void write_message_changed(Writer& out, Reader& in, MessageFields& message, std::size_t at,
                           std::string_view add, std::size_t drop) {
  put_copy(out, message.header.bytes, sizeof message.header.bytes, "msgheaderwrite");
  for (const char* text : {message.to_name, message.from_name, message.subject})
    put_copy(out, text, std::strlen(text) + 1, "msgtextwrite");
  // The first chunk lies in the input, or in the record's buffer where the
  // input split it; either way it stays until the next refill.
  auto put_chunk = [&](std::size_t from, std::size_t size) {
    if (size == 0) return;
    if (message.chunk == message.msgbuffer)
      put_copy(out, message.chunk + from, size, "msgbodywrite");
    else
      put_view(out, message.chunk + from, size, "msgbodywrite");
  };
  put_chunk(0, at);
  if (!add.empty()) put_copy(out, add.data(), add.size(), "msgbodywrite");
  put_chunk(at + drop, message.chunk_size - at - drop);
  if (!message.more_body) {
    put_copy(out, "", 1, "msgbodywrite");
    return;
  }
  // The rest of a long body in spans of the input, as write_message passes
  // it: the reader flushes this writer before each refill.
  for (;;) {
    if (in.pos == in.end && !refill(in)) body_cut_short(in);
    const unsigned char* start = in.buffer + in.pos;
    const std::size_t avail = in.end - in.pos;
    const void* nul = std::memchr(start, 0, avail);
    const std::size_t n =
        nul ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - start) + 1 : avail;
    put_view(out, start, n, "msgbodywrite");
    in.pos += n;
    if (nul) break;
  }
  message.more_body = false;
}

bool kill_record_bytes(const std::string& path, uint64_t& bytes) {
  bytes = 0;
  const os::Handle h = os::open_read_nofollow(path.c_str());
  if (h == os::kNoHandle) return false;
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kStreamBuffer]);
  std::size_t matched = 0;  // bytes of the tag met
  bool in_record = false;
  uint64_t record = 0;
  for (;;) {
    const long got = os::read(h, buffer.get(), kStreamBuffer);
    if (got < 0) {
      const int err = errno;
      os::close(h);
      errno = err;
      return false;
    }
    if (got == 0) break;
    const unsigned char* p = buffer.get();
    const unsigned char* end = p + got;
    while (p < end) {
      if (in_record) {
        const void* cr = std::memchr(p, '\r', static_cast<std::size_t>(end - p));
        const unsigned char* stop = cr ? static_cast<const unsigned char*>(cr) + 1 : end;
        record += static_cast<uint64_t>(stop - p);
        p = stop;
        if (cr) {
          bytes += record;
          in_record = false;
        }
        continue;
      }
      if (matched > 0) {
        if (*p == static_cast<unsigned char>(kKillRecordTag[matched])) {
          ++p;
          if (++matched == kKillRecordTag.size()) {
            in_record = true;
            record = matched;
            matched = 0;
          }
          continue;
        }
        matched = 0;
      }
      const void* tag = std::memchr(p, kKillRecordTag[0], static_cast<std::size_t>(end - p));
      if (!tag) break;
      p = static_cast<const unsigned char*>(tag) + 1;
      matched = 1;
    }
  }
  os::close(h);
  // A record that the file's end cut short was written all the same.
  if (in_record) bytes += record;
  bytes += matched;
  return true;
}

FilterCounts filter_messages(Reader& in, Writer& out, const char* shown,
                             const std::function<os::Handle()>& open_quarantine,
                             const FilterRules& by) {
  const RuleTable& rules = by.rules;
  const MatchTable& match = by.match;
  MatchScratch& scratch = by.scratch;
  FilterCounts counts;
  in.before_refill = &out;
  in.name = shown;
  PacketHeader header = copy_packet_header(in, out);
  // A file that is no packet is called damaged before its "date" is printed.
  check_first_message(in);
  print(processing_line(make_time_stamp(), shown, packet_date(header)));

  MessageFields& message = message_record();
  const char* match_file = std::getenv("CHAFFER_MATCH");

  // The quarantine packet, made at the first kill: a run that kills nothing
  // leaves none. Its writer points into the input as the new packet's does.
  std::unique_ptr<unsigned char[]> quarantine_buffer;
  Writer quarantine{};
  auto start_quarantine = [&] {
    quarantine_buffer.reset(new unsigned char[kStreamBuffer]);
    quarantine = make_writer(open_quarantine(), quarantine_buffer.get(), kStreamBuffer);
    quarantine.label = "quarantine-write";
    in.before_refill_too = &quarantine;
    put_packet_header(quarantine, header, "quarantine-write");
  };

  // Stopped on every way out, a failure's included: the thread reads the
  // same input and the rules that the caller frees after a failure.
  struct Ahead {
    JudgeAhead* thread;
    ~Ahead() { stop_judging_ahead(thread); }
  } ahead{start_judging_ahead(in, rules, match, scratch.floods)};
  while (read_message(in, message)) {
    ++counts.messages;
    const Judgement judged = judge_next(ahead.thread, message, in, rules, match, scratch);
    const Verdict& verdict = judged.verdict;
    const MatchVerdict& by_match = judged.by_match;
    for (uint32_t rule : scratch.audits)
      print(audit_line(make_time_stamp(), message, rule, match.rules[rule - 1].reason));
    if (verdict.keep) {
      write_message(out, in, message);
      continue;
    }
    if (by_match.kill && by_match.held_until)
      print(match_killed_line(make_time_stamp(), message, by_match.rule_number,
                              held_text(by_match.held_until)));
    else if (by_match.kill)
      print(match_killed_line(make_time_stamp(), message, by_match.rule_number,
                              match.rules[by_match.rule_number - 1].reason));
    else
      print(killed_line(make_time_stamp(), message, verdict.rule_number));
    ++counts.killed;
    if (open_quarantine) {
      if (!quarantine_buffer) start_quarantine();
      // The copy says why it is there; the message itself is not changed.
      write_message_changed(
          quarantine, in, message,
          kill_record_place(message.chunk, message.chunk_size, !message.more_body),
          record_of(judged, by, match_file), 0);
    } else {
      skip_message(in, message);
    }
  }

  stop_judging_ahead(ahead.thread);
  ahead.thread = nullptr;
  release_reader(in);
  in.before_refill = nullptr;
  in.before_refill_too = nullptr;
  write_packet_end(out);
  flush(out, "pkt-end-write");
  if (quarantine_buffer) {
    write_packet_end(quarantine);
    flush(quarantine, "quarantine-write");
  }
  return counts;
}

void require_same_size(os::Handle input, uint64_t before, const std::string& shown) {
  uint64_t now = 0;
  if (!os::file_size(input, now)) fail_errno(shown);
  if (now == before) return;
  fail_message(shown + ": " + (now > before ? "grew" : "shrank") + " from " +
               std::to_string(before) + " to " + std::to_string(now) +
               " bytes while it was read\n");
}
