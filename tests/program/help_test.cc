// --help and --version, the same on every program: the usage that a wrong
// call prints, but on standard output and with status 0, then the options,
// the variables and the manual pages, which must be those of the program's
// manual; the version on a line of its own. Either among other arguments is
// no such request.
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_binary.h"

namespace {

struct Program {
  const char* name;
  std::string binary;
};

std::vector<Program> programs() {
  std::vector<Program> all = {
      {"chaffer", CHAFFER_BINARY},
      {"chaffer-check", CHAFFER_CHECK_BINARY},
      {"chaffer-recover", CHAFFER_RECOVER_BINARY},
      {"chaffer-release", CHAFFER_RELEASE_BINARY},
  };
#ifdef CHAFFER_INBOUND_BINARY
  all.push_back({"chaffer-inbound", CHAFFER_INBOUND_BINARY});
#endif
  return all;
}

TEST(Help, EveryProgramAnswersHelpAndVersion) {
  for (const Program& p : programs()) {
    SCOPED_TRACE(p.name);
    TempDir dir;
    const std::string shown = shown_program_name(p.binary);
    RunResult wrong = run_binary(p.binary, {}, dir.path);
    ASSERT_EQ(wrong.status, 1);
    ASSERT_EQ(wrong.err.rfind("Usage: " + shown + " ", 0), 0u) << wrong.err;
    EXPECT_TRUE(wrong.err.ends_with("\n       " + shown + " --help | --version\n")) << wrong.err;

    RunResult help = run_binary(p.binary, {"--help"}, dir.path);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind(wrong.err + "\n", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");

    RunResult version = run_binary(p.binary, {"--version"}, dir.path);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string(p.name) + " " + CHAFFER_VERSION + "\n");
    EXPECT_EQ(version.err, "");

    // Nothing was read or made for either.
    EXPECT_TRUE(list_files(dir.path).empty());

    // A help that cannot be printed is no success.
    RunResult full = run_binary(p.binary, {"--help"}, dir.path, {}, "/dev/full");
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "stdout: No space left on device\n");
  }
}

// The pieces of a manual page and of a help text that must agree.
struct Named {
  std::set<std::string> options;    // "-w", "--rules"
  std::set<std::string> variables;  // "CHAFFER_MATCH"
  std::set<std::string> manuals;    // "chaffer-rules(5)"
};

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// The lines of one ".Sh NAME" section of an mdoc page.
std::vector<std::string> section(const std::string& page, const std::string& name) {
  std::vector<std::string> lines;
  std::istringstream in(page);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(".Sh ", 0) == 0)
      inside = line == ".Sh " + name;
    else if (inside)
      lines.push_back(line);
  }
  return lines;
}

// Every "Fl X" of the SYNOPSIS, every "It Ev X" of the ENVIRONMENT, the page
// itself and every page of SEE ALSO that this project ships.
Named from_manual(const std::string& program) {
  const std::string dir = std::string(CHAFFER_SOURCE_DIR) + "/man/";
  const std::string page = read_text(dir + program + ".1");
  Named n;
  const std::regex flag(R"((?:^\.|\s)Fl (\S+))");
  for (const std::string& line : section(page, "SYNOPSIS"))
    for (std::sregex_iterator m(line.begin(), line.end(), flag), end; m != end; ++m)
      n.options.insert("-" + (*m)[1].str());
  for (const std::string& line : section(page, "ENVIRONMENT"))
    if (line.rfind(".It Ev ", 0) == 0) n.variables.insert(line.substr(7));
  n.manuals.insert(program + "(1)");
  const std::regex xr(R"(^\.Xr (\S+) (\d))");
  for (const std::string& line : section(page, "SEE ALSO")) {
    std::smatch m;
    if (std::regex_search(line, m, xr) &&
        std::filesystem::exists(dir + m[1].str() + "." + m[2].str()))
      n.manuals.insert(m[1].str() + "(" + m[2].str() + ")");
  }
  return n;
}

// Every word of the help that begins with "-", the first word of each line
// under "Environment:", and the pages after "Manual pages:".
Named from_help(const std::string& help) {
  Named n;
  const std::regex option(R"((?:^|[\s\[|])(--?[A-Za-z][-A-Za-z]*))");
  for (std::sregex_iterator m(help.begin(), help.end(), option), end; m != end; ++m)
    n.options.insert((*m)[1].str());
  std::istringstream in(help);
  std::string heading;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != ' ') heading = line.substr(0, line.find(':') + 1);
    if (heading == "Environment:" && line.rfind("  ", 0) == 0)
      n.variables.insert(line.substr(2, line.find(' ', 2) - 2));
    if (heading == "Manual pages:") {
      const std::regex page(R"(([-a-z]+\(\d\)))");
      for (std::sregex_iterator m(line.begin(), line.end(), page), end; m != end; ++m)
        n.manuals.insert((*m)[1].str());
    }
  }
  return n;
}

TEST(Help, EveryHelpAgreesWithItsManual) {
  for (const Program& p : programs()) {
    SCOPED_TRACE(p.name);
    TempDir dir;
    RunResult help = run_binary(p.binary, {"--help"}, dir.path);
    ASSERT_EQ(help.status, 0);
    const Named manual = from_manual(p.name);
    ASSERT_FALSE(manual.options.empty()) << "no SYNOPSIS read for " << p.name;
    const Named said = from_help(help.out);
    EXPECT_EQ(said.options, manual.options) << help.out;
    EXPECT_EQ(said.variables, manual.variables) << help.out;
    EXPECT_EQ(said.manuals, manual.manuals) << help.out;
  }
}

}  // namespace
