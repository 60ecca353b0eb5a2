/*
 * Judges names by their text alone, without looking at the disk, and counts out the numbers for
 * fresh names. fresh_number only proposes a number; until fresh_taken reports it taken, the
 * counter in the caller's FreshNames stays put and later tries get the same one.
 */
#include "inbound/names.h"

#include <cstring>

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The suffix must be given in lower case, since only the name is folded.
bool ends_with_nocase(const std::string& name, const char* suffix) {
  std::size_t n = std::strlen(suffix);
  if (name.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (lower(name[name.size() - n + i]) != suffix[i]) return false;
  return true;
}

}  // namespace

bool is_packet_name(const std::string& name) {
  return name.size() > 4 && name[0] != '.' && ends_with_nocase(name, ".pkt");
}

bool is_bundle_name(const std::string& name) {
  static const char* const days[] = {"su", "mo", "tu", "we", "th", "fr", "sa"};
  // Five characters leave at least one before the dot; the last may be anything.
  if (name.size() < 5 || name[0] == '.' || name[name.size() - 4] != '.') return false;
  char a = lower(name[name.size() - 3]), b = lower(name[name.size() - 2]);
  for (const char* day : days)
    if (a == day[0] && b == day[1]) return true;
  return false;
}

std::string last_component(const std::string& path) {
  std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string entry_packet_name(const std::string& path) {
  if (path.empty() || path[0] == '/' || path[0] == '\\') return "";
  if (path.size() > 1 && path[1] == ':') return "";  // C:x.pkt, C:\x.pkt
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find_first_of("/\\", start);
    std::string component = path.substr(start, end == std::string::npos ? end : end - start);
    // Tested on each component, so "a/../x.pkt" is refused while "a/b/x.pkt" gives "x.pkt".
    if (component == "..") return "";
    if (end == std::string::npos) {
      if (!is_packet_name(component) || component.size() > kMaxEntryName) return "";
      // Space is refused too, and bytes above 0x7e fail whether char is signed or not.
      for (char c : component)
        if (c < 0x21 || c > 0x7e || std::strchr("\\/:*?\"<>|", c)) return "";
      return component;
    }
    start = end + 1;
  }
}

uint32_t fresh_number(FreshNames& fresh, const std::string& name, uint32_t attempt,
                      long long seconds) {
  uint32_t own = 0;
  bool has_own = split_fresh_name(name, own);
  // Returns without starting the counter, so a packet's own name never sets where the run's names
  // begin.
  if (attempt == 0 && has_own) return own;
  if (!fresh.started) {
    // Its own name was taken: the next one up, as a mailer counts.
    fresh.next =
        has_own ? own + 1 : static_cast<uint32_t>(static_cast<unsigned long long>(seconds));
    fresh.started = true;
  }
  return fresh.next;
}

void fresh_taken(FreshNames& fresh, uint32_t number) {
  // An own name that differs from next moves nothing; with next at 0x10, taking 0x10 makes it
  // 0x11.
  if (fresh.started && number == fresh.next) ++fresh.next;
}
