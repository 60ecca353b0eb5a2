#include "os/faults.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace os {

namespace {

struct Plan {
  std::string op;
  long call = 0;
  int err = 0;
  long seen = 0;
};

int errno_named(const std::string& name) {
  static const struct { const char* name; int value; } known[] = {
      {"ENOSPC", ENOSPC}, {"EIO", EIO},       {"EACCES", EACCES}, {"ENOMEM", ENOMEM},
      {"EXDEV", EXDEV},   {"EEXIST", EEXIST}, {"EPERM", EPERM},   {"EROFS", EROFS},
      {"EBUSY", EBUSY},   {"ENOENT", ENOENT}, {"EINVAL", EINVAL},
#if defined(EDQUOT)  // not in the Windows C runtime
      {"EDQUOT", EDQUOT},
#endif
  };
  for (const auto& k : known)
    if (name == k.name) return k.value;
  return EIO;
}

std::vector<Plan>& plans() {
  static std::vector<Plan> all = [] {
    std::vector<Plan> list;
    const char* env = std::getenv("CHAFFER_FAULT");
    std::string rest = env ? env : "";
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string one = rest.substr(0, comma);
      rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
      std::size_t a = one.find(':');
      std::size_t b = a == std::string::npos ? a : one.find(':', a + 1);
      if (b == std::string::npos) continue;
      Plan p;
      p.op = one.substr(0, a);
      p.call = std::strtol(one.c_str() + a + 1, nullptr, 10);
      p.err = errno_named(one.substr(b + 1));
      list.push_back(p);
    }
    return list;
  }();
  return all;
}

std::map<std::string, long>& calls() {
  static std::map<std::string, long> all;
  return all;
}

void write_counts() {
  std::FILE* f = std::fopen(std::getenv("CHAFFER_FAULT_COUNTS"), "w");
  if (!f) return;
  for (const auto& [op, n] : calls()) std::fprintf(f, "%s %ld\n", op.c_str(), n);
  std::fclose(f);
}

}  // namespace

int injected_fault(const char* op) {
  // The table is made before the exit handler is registered, so that it is
  // still there when the handler runs.
  static const bool counting = [] {
    calls();
    return std::getenv("CHAFFER_FAULT_COUNTS") && std::atexit(write_counts) == 0;
  }();
  if (counting) ++calls()[op];
  int err = 0;
  for (Plan& p : plans())
    if (p.op == op && ++p.seen == p.call) err = p.err;
  return err;
}

}  // namespace os
