#include "inbound/names.h"

#include <cstdio>
#include <cstring>

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ends_with_nocase(const std::string& name, const char* suffix) {
  std::size_t n = std::strlen(suffix);
  if (name.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (lower(name[name.size() - n + i]) != suffix[i]) return false;
  return true;
}

int hex_value(char c) {
  c = lower(c);
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool is_packet_name(const std::string& name) {
  return name.size() > 4 && name[0] != '.' && ends_with_nocase(name, ".pkt");
}

bool is_bundle_name(const std::string& name) {
  static const char* const days[] = {"su", "mo", "tu", "we", "th", "fr", "sa"};
  if (name.size() < 5 || name[0] == '.' || name[name.size() - 4] != '.') return false;
  char a = lower(name[name.size() - 3]), b = lower(name[name.size() - 2]);
  for (const char* day : days)
    if (a == day[0] && b == day[1]) return true;
  return false;
}

std::string entry_packet_name(const std::string& path) {
  if (path.empty() || path[0] == '/' || path[0] == '\\') return "";
  if (path.size() > 1 && path[1] == ':') return "";  // C:x.pkt, C:\x.pkt
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find_first_of("/\\", start);
    std::string component = path.substr(start, end == std::string::npos ? end : end - start);
    if (component == "..") return "";
    if (end == std::string::npos) {
      if (!is_packet_name(component)) return "";
      for (char c : component)
        if (c < 0x21 || c > 0x7e || std::strchr("\\/:*?\"<>|", c)) return "";
      return component;
    }
    start = end + 1;
  }
}

std::string printable(const std::string& path) {
  std::string shown = path;
  for (char& c : shown)
    if (c < 0x20 || c > 0x7e) c = '?';
  return shown;
}

uint32_t first_fresh_number(const std::string& name, long long seconds) {
  if (name.size() == 12 && ends_with_nocase(name, ".pkt")) {
    uint32_t n = 0;
    bool hex = true;
    for (std::size_t i = 0; i < 8 && hex; ++i) {
      int v = hex_value(name[i]);
      hex = v >= 0;
      n = n << 4 | static_cast<uint32_t>(v < 0 ? 0 : v);
    }
    if (hex) return n;
  }
  return static_cast<uint32_t>(static_cast<unsigned long long>(seconds));
}

std::string fresh_name(uint32_t number) {
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.pkt", static_cast<unsigned long>(number));
  return name;
}
