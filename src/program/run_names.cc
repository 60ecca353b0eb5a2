/*
 * Turns packet names and paths into the names of working files by appending suffixes, and cuts
 * such names apart again from the right, since the part in front may hold dots of its own.
 * Builders and parsers agree on fixed widths and separators, so a change to one needs the same
 * change in its partner. Parsers report through a bool and output arguments, which a caller may
 * use only after true, as some are written before the last check. Nothing here keeps state between
 * calls.
 */
#include "program/run_names.h"

#include "program/program.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Folds only ASCII capitals, so the locale has no say; ".pkt" alone passes too.
bool ends_with_pkt(const std::string& name) {
  if (name.size() < 4) return false;
  std::string end = name.substr(name.size() - 4);
  for (char& c : end)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return end == ".pkt";
}

// Splits "HEAD.TAA.AAA" + suffix into HEAD and TAA.AAA, HEAD not empty.
bool split_run_name(const std::string& name, const char* suffix, std::string& head,
                    std::string& temp) {
  const std::size_t suffix_size = std::strlen(suffix);
  const std::size_t temp_size = std::strlen(kFirstTempName);
  // One character of head, the dot, the temporary name and the suffix are the least that can
  // match; this also keeps at - 1 below inside the string. "P.TAA.AAA.chaffer" has 17 characters,
  // so at is 17 - 8 - 7 = 2 and the head is "P".
  if (name.size() < 1 + 1 + temp_size + suffix_size) return false;
  const std::size_t at = name.size() - suffix_size - temp_size;
  if (name.compare(at + temp_size, suffix_size, suffix) != 0 || name[at - 1] != '.') return false;
  temp = name.substr(at, temp_size);
  head = name.substr(0, at - 1);
  return is_temp_name(temp);
}

// Splits name + end into name + keep, name not empty: "X.pkt.held" with end
// ".pkt.held" and keep ".pkt" is "X.pkt".
bool split_suffix(const std::string& name, const std::string& end, std::size_t keep,
                  std::string& head) {
  if (!ends_with(name, end)) return false;
  // Cuts all of end, then leaves its first keep characters: "X.pkt.held" gives 10 - 9 + 4 = 5
  // characters, "X.pkt".
  head = name.substr(0, name.size() - end.size() + keep);
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Expects a name that is_temp_name accepts, as the indexes are fixed and unchecked. "TAA.AZZ"
// becomes "TAA.BAA", and "TAZ.ZZZ" carries across the dot to "TBA.AAA".
bool next_temp_name(std::string& name) {
  // Count up with the last letter fastest, skipping the dot.
  std::size_t i = 6;
  while (i > 0 && name[i] == 'Z') {
    name[i] = 'A';
    i -= (i == 4) ? 2u : 1u;
  }
  // All five letters were Z and have been turned to A, so the last name is restored rather than
  // starting again at the first.
  if (i == 0) {
    name = "TZZ.ZZZ";
    return false;
  }
  ++name[i];
  return true;
}

bool is_temp_name(const std::string& name) {
  if (name.size() != 7 || name[0] != 'T' || name[3] != '.') return false;
  for (std::size_t i : {1u, 2u, 4u, 5u, 6u})
    if (name[i] < 'A' || name[i] > 'Z') return false;
  return true;
}

// A name returned was free when tested, but nothing reserves it. After TZZ.ZZZ the loop stops with
// that name although it is taken.
std::string choose_temp_name(bool (*exists)(const char*), std::string name) {
  while (exists(name.c_str()))
    if (!next_temp_name(name)) break;
  return name;
}

std::string output_name(const std::string& packet_path, const std::string& temp) {
  return packet_path + "." + temp + kOutputSuffix;
}

bool split_output_name(const std::string& name, std::string& packet_name, std::string& temp) {
  return split_run_name(name, kOutputSuffix, packet_name, temp);
}

std::string quarantine_run_name(const std::string& final, const std::string& temp) {
  return final + "." + temp + kQuarantineSuffix;
}

bool split_quarantine_name(const std::string& name, std::string& final_name, std::string& temp) {
  return split_run_name(name, kQuarantineSuffix, final_name, temp);
}

std::string quarantine_file_name(const os::LocalTime& t, const char* packet_path, int attempt) {
  char stamp[32];
  // Months count from 0 in LocalTime. With a four-digit year the stamp is 17 characters wide, the
  // width that is_quarantine_name_of skips.
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02dT%02d%02d%02dZ-", t.year, t.month + 1, t.day,
                t.hour, t.minute, t.second);
  std::string name = stamp;
  name += os::last_component(packet_path);
  // Drops the ending in any letter case so that the one added below is in small letters: "A.PKT"
  // ends up as "A.pkt".
  if (ends_with_pkt(name)) name.resize(name.size() - 4);
  if (attempt > 1) {
    name += '-';
    name += std::to_string(attempt);
  }
  name += ".pkt";
  return name;
}

bool is_quarantine_name_of(const std::string& name, const char* packet_path) {
  // "YYYYMMDDTHHMMSSZ-", the packet's name without ".pkt", "-N" from the
  // second attempt on, ".pkt".
  const std::size_t stamp = 17;
  if (name.size() < stamp + 4 || name.compare(name.size() - 4, 4, ".pkt") != 0) return false;
  for (std::size_t i = 0; i < stamp - 2; ++i) {
    bool digit = name[i] >= '0' && name[i] <= '9';
    if (i == 8 ? name[i] != 'T' : !digit) return false;
  }
  if (name[stamp - 2] != 'Z' || name[stamp - 1] != '-') return false;
  std::string packet = os::last_component(packet_path);
  if (ends_with_pkt(packet)) packet.resize(packet.size() - 4);
  std::string middle = name.substr(stamp, name.size() - stamp - 4);
  // Tested before the attempt number, so a packet itself called "a-2.pkt" matches its own first
  // attempt.
  if (middle == packet) return true;
  if (middle.size() < packet.size() + 2 || middle.compare(0, packet.size(), packet) != 0 ||
      middle[packet.size()] != '-' || middle[packet.size() + 1] == '0')
    return false;
  for (std::size_t i = packet.size() + 1; i < middle.size(); ++i)
    if (middle[i] < '0' || middle[i] > '9') return false;
  return true;
}

bool is_quarantine_file_name(const std::string& name) {
  // Of the packet that the name itself gives: the time and ".pkt" decide.
  const std::size_t stamp = 17;
  if (name.size() <= stamp + 4) return false;
  // Passes the middle back as the packet's own name, so an attempt number counts as part of it.
  return is_quarantine_name_of(name,
                               (name.substr(stamp, name.size() - stamp - 4) + ".pkt").c_str());
}

std::string release_new_name(const std::string& name) { return name + kReleaseNewSuffix; }

std::string held_name(const std::string& quarantine) { return quarantine + kHeldSuffix; }

bool split_release_name(const std::string& name, std::string& packet_name) {
  // Quarantine packets and released packets are "*.pkt", as chaffer and
  // fresh_name give it.
  const std::size_t keep = std::strlen(".pkt");
  for (const char* suffix : {kHeldSuffix, kReleaseNewSuffix})
    if (split_suffix(name, std::string(".pkt") + suffix, keep, packet_name)) return true;
  return false;
}

std::string ticket_name(const std::string& packet_name) { return packet_name + kReleasedSuffix; }

bool split_ticket_name(const std::string& name, std::string& packet_name) {
  return split_suffix(name, std::string(".pkt") + kReleasedSuffix, std::strlen(".pkt"),
                      packet_name);
}

std::string fresh_name(uint32_t number) {
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.pkt", static_cast<unsigned long>(number));
  return name;
}

bool split_fresh_name(const std::string& name, uint32_t& number) {
  if (name.size() != 12 || !ends_with_pkt(name)) return false;
  number = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    const int v = hex_value(name[i]);
    if (v < 0) return false;
    // Eight digits of four bits fill the 32 exactly, so no bit is shifted out.
    number = number << 4 | static_cast<uint32_t>(v);
  }
  return true;
}

std::string gate_quarantine_name(const std::string& final, const std::string& owner) {
  return final + "." + owner + kGateQuarantineSuffix;
}

bool split_gate_quarantine_name(const std::string& name, std::string& final_name,
                                std::string& owner) {
  const std::size_t suffix = std::strlen(kGateQuarantineSuffix);
  if (name.size() <= suffix || name.compare(name.size() - suffix, suffix, kGateQuarantineSuffix))
    return false;
  const std::string rest = name.substr(0, name.size() - suffix);
  // The last dot parts the two, so an owner must hold none: "a.pkt.w1.filtering" gives "a.pkt" and
  // "w1".
  const std::size_t dot = rest.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == rest.size()) return false;
  final_name = rest.substr(0, dot);
  owner = rest.substr(dot + 1);
  return true;
}

Named name_noreplace(const char* from, const char* to) {
  if (os::link_noreplace(from, to)) return Named::second_name;
  // Only ENOSYS leads on to the move; any other error, such as a name already taken, fails at once
  // with errno kept. After second_name the caller still has to remove from, as settle_release does
  // once the directory is synced.
  if (errno == ENOSYS && os::move_noreplace(from, to)) return Named::moved;
  return Named::failed;
}
