// The shape of an end-to-end case: what the working directory holds before a
// run of the real binary, and everything the run must leave behind. Rows name
// the fields they set, in the order declared here:
//   {.name = "...", .packet = p, .status = 1, .err = "...", .packet_after = p}
#ifndef CHAFFER_TESTS_E2E_H
#define CHAFFER_TESTS_E2E_H

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/bytes.h"
#include "support/run_binary.h"

struct E2ECase {
  std::string name;
  std::string packet = "";  ///< written to in.pkt
  std::string rules = "";   ///< written to r.cfg
  std::vector<std::string> args = {"in.pkt", "r.cfg"};
  int status = 0;
  std::string out = "";  ///< standard output, time stamps masked
  std::string err = "";
  std::string packet_after = "";  ///< in.pkt afterwards
  std::set<std::string> files = {"in.pkt", "r.cfg"};
};

/// The processing line as the masked output shows it, for in.pkt.
inline std::string processing(const std::string& date = "03.04.1996 09:05:00",
                              const std::string& path = "in.pkt") {
  return "\n<TS> CHAFFER Processing packet  : " + path + ", " + date;
}
inline std::string summary(int killed, int messages) {
  return "\n<TS> CHAFFER Killed: " + std::to_string(killed) + "/" + std::to_string(messages) +
         " in 0s";
}
inline std::string killed(const std::string& area, const std::string& from, const std::string& to,
                          const std::string& subject, int rule) {
  return "\n<TS> CHAFFER Killed " + area + ": " + from + " to " + to + " Subj:" + subject +
         " by rule: " + std::to_string(rule);
}

/// Runs binary over the case in a fresh directory and checks every outcome.
inline void check_case(const E2ECase& c, const std::string& binary,
                       const std::vector<std::string>& env = {}) {
  SCOPED_TRACE(c.name);
  TempDir dir;
  write_file(dir.path / "in.pkt", c.packet);
  write_file(dir.path / "r.cfg", c.rules);
  RunResult r = run_binary(binary, c.args, dir.path, env);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(mask_time_stamps(r.out), c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(list_files(dir.path), c.files);
  if (c.files.count("in.pkt")) {
    EXPECT_TRUE(same_bytes(read_file(dir.path / "in.pkt"), c.packet_after));
  }
}

// Every file below dir by its relative path, with its bytes; a directory as
// "<dir>", a link or a FIFO as what it is (never followed or read).
using Files = std::map<std::string, std::string>;

inline Files files_of(const std::filesystem::path& dir) {
  Files files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string name = e.path().lexically_relative(dir).string();
    if (e.is_symlink())
      files[name] = "<link to " + std::filesystem::read_symlink(e.path()).string() + ">";
    else if (e.is_fifo())
      files[name] = "<fifo>";
    else
      files[name] = e.is_directory() ? "<dir>" : read_file(e.path());
  }
  return files;
}

inline void expect_files(const std::filesystem::path& dir, const Files& expected) {
  Files actual = files_of(dir);
  for (const auto& [name, bytes] : expected) {
    auto it = actual.find(name);
    if (it == actual.end()) {
      ADD_FAILURE() << name << " is missing";
      continue;
    }
    EXPECT_TRUE(same_bytes(it->second, bytes)) << name;
  }
  for (const auto& [name, bytes] : actual)
    if (!expected.count(name)) ADD_FAILURE() << name << " should not be there";
}

#endif
