// The writes of the os module finishing what the system wrote only in part,
// through the short writes of the faults library, linked in here: every byte
// at which the first syscall can stop, and every byte at which the next one
// can stop after it.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/faults.h"
#include "os/os.h"
#include "support/run_binary.h"

namespace {

// Writes through write(h) into a new file named "out" and returns what it
// holds, with the number of syscalls the plan cut.
template <typename Write>
std::string written_with(const TempDir& dir, const std::string& plan, Write write, long& cut) {
  std::filesystem::path path = dir.path / "out";
  std::filesystem::remove(path);
  os::plan_faults(plan.c_str());
  os::Handle h = os::create_new(path.string().c_str(), 0644);
  EXPECT_NE(h, os::kNoHandle);
  EXPECT_TRUE(write(h));
  EXPECT_TRUE(os::close(h));
  cut = os::fault_count("short-write", "out");
  return read_file(path);
}

TEST(ShortWrite, SpansComeOutWholeWhereverTheSyscallsStop) {
  // Spans apart from each other in memory, with bytes between them that must
  // never reach the file: a write that runs past its span or starts in the
  // wrong place shows, and so does one that repeats or drops a byte.
  const std::string memory = "abc#d#efghi#jk#lmno#";
  const std::vector<os::Span> spans = {
      {&memory[0], 3}, {&memory[4], 1}, {&memory[6], 5}, {&memory[12], 2}, {&memory[15], 4}};
  const std::string expected = "abcdefghijklmno";
  const std::size_t total = expected.size();
  auto write = [&](os::Handle h) {
    return os::write_spans(h, spans.data(), static_cast<int>(spans.size()));
  };
  TempDir dir;
  for (std::size_t first = 1; first < total; ++first) {
    // What the syscall after the first is asked: the rest of the span the
    // first one stopped in, or the whole next span where it stopped between.
    std::size_t begin = 0, second_asked = 0;
    for (const os::Span& s : spans) {
      if (first < begin + s.size) {
        second_asked = begin + s.size - first;
        break;
      }
      begin += s.size;
    }
    for (std::size_t second = 1; second <= 5; ++second) {
      std::string plan =
          "write:out:1:short=" + std::to_string(first) + "/" + std::to_string(second);
      SCOPED_TRACE(plan);
      long cut = 0;
      EXPECT_EQ(written_with(dir, plan, write, cut), expected);
      EXPECT_EQ(cut, second < second_asked ? 2 : 1);
    }
  }
  // The cuts in turn, every syscall short: all of it still arrives.
  long cut = 0;
  EXPECT_EQ(written_with(dir, "write:out:short", write, cut), expected);
  EXPECT_GE(cut, 3);
  // A plan for another file, or for another call, cuts nothing.
  for (const char* plan : {"write:other:short", "write:out:2:short=1"}) {
    SCOPED_TRACE(plan);
    EXPECT_EQ(written_with(dir, plan, write, cut), expected);
    EXPECT_EQ(cut, 0);
  }
}

TEST(ShortWrite, WriteAllComesOutWholeWhereverTheSyscallsStop) {
  const std::string data = "0123456789";
  auto write = [&](os::Handle h) { return os::write_all(h, data.data(), data.size()); };
  TempDir dir;
  for (std::size_t first = 1; first < data.size(); ++first) {
    for (std::size_t second = 1; second < data.size() - first; ++second) {
      std::string plan = "write:out:short=" + std::to_string(first) + "/" + std::to_string(second);
      SCOPED_TRACE(plan);
      long cut = 0;
      EXPECT_EQ(written_with(dir, plan, write, cut), data);
      EXPECT_EQ(cut, 2);
    }
  }
}

TEST(FaultPlans, PlansThatDoNotParseEndTheProcess) {
  struct Case {
    const char* plan;
    const char* why;
  } cases[] = {
      {"write:in.pkt:EIOX", "unknown error name"},
      {"write:1:ENOSPC", "a file of digits"},  // the old op:n:ERRNO
      {"write:ENOSPC", "not OP:FILE:ERRNO"},
      {"write:in.pkt:0:ENOSPC", "not a count from 1"},
      {"write:in.pkt:x:ENOSPC", "not a count from 1"},
      {"read:in.pkt:short", "only write can be short"},
      {"write:in.pkt:short=3/0", "not a count from 1"},
      {"write:in.pkt:short=", "not a count from 1"},
      {"write::EIO", "no op or no file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan);
    EXPECT_EXIT(os::plan_faults(c.plan), testing::ExitedWithCode(125),
                std::string("CHAFFER_FAULT: ") + c.plan + ": .*" + c.why);
  }
}

}  // namespace
