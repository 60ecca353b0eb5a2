#include "os/faults.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace os {

namespace {

struct Plan {
  std::string op;
  std::string file;  // "*" for any
  long call = 0;     // the call that fails or writes short; 0 for every call
  int err = 0;       // what a failing call fails with
  bool short_write = false;
  std::vector<std::size_t> cuts;  // most bytes of each syscall; none: cuts in turn
  long seen = 0;                  // calls of op about file so far
  bool active = false;            // the write call under way is the planned one
  std::size_t syscalls = 0;       // of that call so far
  unsigned long turn = 0;         // of the cuts in turn, over all calls
};

struct State {
  std::vector<Plan> plans;
  std::map<std::pair<std::string, std::string>, long> calls;
  std::map<Handle, std::string> names;
};

[[noreturn]] void reject(const std::string& plan, const char* why) {
  std::fprintf(stderr, "CHAFFER_FAULT: %s: %s\n", plan.c_str(), why);
  std::fflush(stderr);
  std::_Exit(125);
}

int errno_named(const std::string& name) {
  static const struct {
    const char* name;
    int value;
  } known[] = {
    {"ENOSPC", ENOSPC},
    {"EIO", EIO},
    {"EACCES", EACCES},
    {"ENOMEM", ENOMEM},
    {"EXDEV", EXDEV},
    {"EEXIST", EEXIST},
    {"EPERM", EPERM},
    {"EROFS", EROFS},
    {"EBUSY", EBUSY},
    {"ENOENT", ENOENT},
    {"EINVAL", EINVAL},
    {"ENOSYS", ENOSYS},
#if defined(EDQUOT)  // not in the Windows C runtime
    {"EDQUOT", EDQUOT},
#endif
  };
  for (const auto& k : known)
    if (name == k.name) return k.value;
  return 0;
}

// A count of 1 or more, all digits; 0 when it is not one.
long count_named(const std::string& text) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  return std::strtol(text.c_str(), nullptr, 10);
}

Plan parse_plan(const std::string& text) {
  std::vector<std::string> fields;
  std::size_t from = 0;
  for (;;) {
    std::size_t colon = text.find(':', from);
    fields.push_back(text.substr(from, colon - from));
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  if (fields.size() != 3 && fields.size() != 4)
    reject(text, "not OP:FILE:ERRNO or OP:FILE:N:ERRNO");
  Plan p;
  p.op = fields[0];
  p.file = fields[1];
  if (p.op.empty() || p.file.empty()) reject(text, "no op or no file");
  if (count_named(p.file) != 0) reject(text, "a file of digits is the old op:n:ERRNO form");
  const std::string& what = fields.back();
  if (fields.size() == 4) {
    p.call = count_named(fields[2]);
    if (p.call == 0) reject(text, "the call is not a count from 1");
  }
  if (what == "short" || what.starts_with("short=")) {
    if (p.op != "write") reject(text, "only write can be short");
    p.short_write = true;
    std::string rest = what == "short" ? "" : what.substr(6) + "/";
    while (!rest.empty()) {
      std::size_t slash = rest.find('/');
      long cut = count_named(rest.substr(0, slash));
      if (cut == 0) reject(text, "a length of a short write is not a count from 1");
      p.cuts.push_back(static_cast<std::size_t>(cut));
      rest.erase(0, slash + 1);
    }
    return p;
  }
  if (p.call == 0) p.call = 1;
  p.err = errno_named(what);
  if (p.err == 0) reject(text, "unknown error name");
  return p;
}

std::vector<Plan> parse_plans(const char* text) {
  std::vector<Plan> list;
  std::string rest = text ? text : "";
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string one = rest.substr(0, comma);
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    if (!one.empty()) list.push_back(parse_plan(one));
  }
  return list;
}

State& state();

void write_counts() {
  std::FILE* f = std::fopen(std::getenv("CHAFFER_FAULT_COUNTS"), "w");
  if (!f) return;
  for (const auto& [key, n] : state().calls)
    std::fprintf(f, "%s %s %ld\n", key.first.c_str(), key.second.c_str(), n);
  std::fclose(f);
}

State& state() {
  static State all;
  // The table is made before the exit handler is registered, so that it is
  // still there when the handler runs.
  static const bool ready = [] {
    all.plans = parse_plans(std::getenv("CHAFFER_FAULT"));
    if (std::getenv("CHAFFER_FAULT_COUNTS")) std::atexit(write_counts);
    return true;
  }();
  static_cast<void>(ready);
  return all;
}

const std::string& name_of(const State& s, Handle h) {
  static const std::string unknown = "?";
  auto it = s.names.find(h);
  return it == s.names.end() ? unknown : it->second;
}

bool about(const Plan& p, const std::string& file) {
  if (p.file == "*" || p.file == file) return true;
  return p.file[0] == '*' && file.size() >= p.file.size() &&
         file.compare(file.size() - (p.file.size() - 1), std::string::npos, p.file, 1) == 0;
}

int fault(const char* op, const std::string& file) {
  State& s = state();
  ++s.calls[{op, file}];
  int err = 0;
  for (Plan& p : s.plans) {
    if (p.op != op) continue;
    bool counts = about(p, file);
    if (counts) ++p.seen;
    if (p.short_write) {
      // Every write call starts the cuts of its syscalls afresh.
      p.active = counts && (p.call == 0 || p.seen == p.call);
      p.syscalls = 0;
    } else if (counts && p.seen == p.call) {
      err = p.err;
    }
  }
  return err;
}

// The places where a syscall over these pieces may be cut, taken in turn: a
// byte either side of where two pieces meet and of the ends, where they meet,
// and the middle of each. The turns step by the golden ratio, so that the
// cuts of a long run of syscalls spread over every place instead of crowding
// at the start of each.
std::size_t cut_in_turn(const Span* pieces, int count, std::size_t size, unsigned long turn) {
  std::vector<std::size_t> places;
  auto add = [&](std::size_t at) {
    if (at >= 1 && at < size) places.push_back(at);
  };
  add(1);
  add(size - 1);
  std::size_t at = 0;
  for (int i = 0; i < (pieces ? count : 1); ++i) {
    std::size_t piece = pieces ? pieces[i].size : size;
    if (at > 0) {
      add(at - 1);
      add(at);
      add(at + 1);
    }
    add(at + piece / 2);
    at += piece;
  }
  if (places.empty()) return size;
  std::sort(places.begin(), places.end());
  places.erase(std::unique(places.begin(), places.end()), places.end());
  double where = std::fmod(static_cast<double>(turn) * 0.6180339887498949, 1.0);
  std::size_t index = static_cast<std::size_t>(where * static_cast<double>(places.size()));
  return places[std::min(index, places.size() - 1)];
}

}  // namespace

int injected_fault(const char* op, const char* path) {
  int saved = errno;
  int err = fault(op, last_component(path));
  errno = saved;
  return err;
}

int injected_fault_on(const char* op, Handle h) {
  int saved = errno;
  State& s = state();
  int err = fault(op, name_of(s, h));
  errno = saved;
  return err;
}

int injected_close_fault(Handle h) {
  int saved = errno;
  State& s = state();
  std::string name = name_of(s, h);
  s.names.erase(h);
  int err = fault("close", name);
  errno = saved;
  return err;
}

void name_handle(Handle h, const char* path) {
  if (h == kNoHandle) return;
  int saved = errno;
  state().names[h] = last_component(path);
  errno = saved;
}

void forget_handle(Handle h) {
  int saved = errno;
  state().names.erase(h);
  errno = saved;
}

std::size_t short_write_length(Handle h, const Span* pieces, int count, std::size_t size) {
  int saved = errno;
  State& s = state();
  const std::string& name = name_of(s, h);
  std::size_t allowed = size;
  for (Plan& p : s.plans) {
    if (!p.short_write || !p.active || !about(p, name)) continue;
    std::size_t cut = size;
    if (p.cuts.empty())
      cut = cut_in_turn(pieces, count, size, p.turn++);
    else if (p.syscalls < p.cuts.size())
      cut = p.cuts[p.syscalls];
    ++p.syscalls;
    allowed = std::min(allowed, std::max<std::size_t>(cut, 1));
  }
  if (allowed < size) ++s.calls[{"short-write", name}];
  errno = saved;
  return allowed;
}

void plan_faults(const char* plans) {
  State& s = state();
  s.plans = parse_plans(plans);
  s.calls.clear();
}

long fault_count(const char* op, const char* file) {
  const State& s = state();
  auto it = s.calls.find({op, file});
  return it == s.calls.end() ? 0 : it->second;
}

}  // namespace os
