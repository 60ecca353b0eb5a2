#include "program/run_names.h"

#include <cerrno>
#include <cstdio>

namespace {

bool ends_with_pkt(const std::string& name) {
  if (name.size() < 4) return false;
  std::string end = name.substr(name.size() - 4);
  for (char& c : end)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return end == ".pkt";
}

}  // namespace

bool next_temp_name(std::string& name) {
  // Count up with the last letter fastest, skipping the dot.
  std::size_t i = 6;
  while (i > 0 && name[i] == 'Z') {
    name[i] = 'A';
    i -= (i == 4) ? 2u : 1u;
  }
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

std::string choose_temp_name(bool (*exists)(const char*), std::string name) {
  while (exists(name.c_str()))
    if (!next_temp_name(name)) break;
  return name;
}

std::string quarantine_file_name(const os::LocalTime& t, const char* packet_path, int attempt) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02dT%02d%02d%02dZ-", t.year, t.month + 1, t.day,
                t.hour, t.minute, t.second);
  std::string name = stamp;
  name += os::last_component(packet_path);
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
  if (middle == packet) return true;
  if (middle.size() < packet.size() + 2 || middle.compare(0, packet.size(), packet) != 0 ||
      middle[packet.size()] != '-' || middle[packet.size() + 1] == '0')
    return false;
  for (std::size_t i = packet.size() + 1; i < middle.size(); ++i)
    if (middle[i] < '0' || middle[i] > '9') return false;
  return true;
}

Named name_noreplace(const char* from, const char* to) {
  if (os::link_noreplace(from, to)) return Named::second_name;
  if (errno == ENOSYS && os::move_noreplace(from, to)) return Named::moved;
  return Named::failed;
}
