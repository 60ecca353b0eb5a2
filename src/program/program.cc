#include "program/program.h"

#include <cerrno>
#include <cstdio>

#include "fail/fail.h"

void check_arguments(int argc, char** argv, const char* program, const char* usage) {
  if (argc < 3) fail_message(std::string("Usage: ") + (argc > 0 ? argv[0] : program) + usage);
  os::ignore_write_signals();
}

os::FileInfo require_regular_packet(const char* path) {
  os::FileInfo info;
  if (!os::stat_name(path, info)) fail_errno(path);
  // Moving a directory, FIFO, device or link away and writing a plain file in
  // its place would not rewrite a packet; it would break something else. A
  // FIFO would also block the read.
  if (!info.regular) fail_errno(path, info.directory ? EISDIR : EINVAL);
  return info;
}

void allocate_msgbuffer(MessageFields& message) {
  message.msgbuffer = static_cast<char*>(os::allocate(kMsgBufferSize));
  if (!message.msgbuffer) fail_errno("\nalloc(msgbuffer)", ENOMEM);
}

std::string shown_name(const std::string& name) {
  std::string shown;
  shown.reserve(name.size());
  for (char c : name) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != 0x7f) {
      shown += c;
      continue;
    }
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", b);
    shown += escaped;
  }
  return shown;
}

void print(const std::string& line) { std::fputs(line.c_str(), stdout); }

void stdout_written() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) fail_errno("stdout");
}
