/*
 * Packets are built in memory, sent through the reader, the message loop and the writer, and
 * compared byte for byte with what should come out. Buffers from a single byte up to more than the
 * packet make fields and bodies straddle refills and flushes at many places. Body lengths gather
 * round 30000, where a message stops fitting its first chunk. The order is the same throughout:
 * packet header, then each message read and either written or skipped, then the packet end and a
 * flush. Failures are checked by the exact text they report.
 */
#include "packet/packet.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/bytes.h"
#include "support/damaged_packets.h"
#include "support/failure.h"
#include "support/message_record.h"
#include "support/packet_builder.h"

namespace {

// Runs one pass of the message loop with every message kept, the way the
// program does, over a packet in memory; returns what it writes.
std::string pass_through(const std::string& packet, std::size_t out_capacity = 64) {
  // The default capacity of 64 is less than most messages need, so the writer has to empty its
  // buffer many times even when a test does not ask for it.
  std::string output;
  std::vector<unsigned char> out_buffer(out_capacity);
  Reader in = memory_reader(packet.data(), packet.size());
  in.name = "in.pkt";
  Writer out = memory_writer(output, out_buffer.data(), out_buffer.size());
  MessageRecord message;
  copy_packet_header(in, out);
  while (read_message(in, message)) write_message(out, in, message);
  write_packet_end(out);
  // Without this the bytes still waiting in out_buffer would be missing from output.
  flush(out, "test");
  return output;
}

// A field is full when limit + 1 characters arrive with no NUL among them. With limit 37, a text
// of 37 ends at its NUL and one of 38 is full; the reader stands at 38 either way, but only in the
// first case is the NUL behind it.
TEST(ReadField, LimitsAndChunks) {
  struct Case {
    std::size_t text_length;
    std::size_t limit;
    bool full;
  } cases[] = {
      {0, 37, false}, {37, 37, false},       {38, 37, true},       {73, 73, false},
      {74, 73, true}, {30000, 30000, false}, {30001, 30000, true},
  };
  for (const Case& c : cases) {
    std::string input(c.text_length, 'x');
    input += '\0';
    input += "next";
    // Room for limit characters and one more, which is the NUL or, in a full field, the character
    // past the limit. The '?' filling shows up in the comparison if the NUL is not put right
    // behind the text.
    std::vector<char> buffer(c.limit + 1, '?');
    Reader in = memory_reader(input.data(), input.size());
    EXPECT_EQ(read_field(buffer.data(), c.limit, in), c.full) << c.text_length;
    if (c.full) {
      EXPECT_EQ(reader_offset(in), c.limit + 1) << c.text_length;
    } else {
      EXPECT_EQ(std::string(buffer.data()), std::string(c.text_length, 'x'));
      EXPECT_EQ(reader_offset(in), c.text_length + 1);
    }
  }
}

TEST(ReadField, EndOfInputInsideTextFails) {
  // These 11 characters stop well short of the limit of 37, so the input ends before either a NUL
  // or the limit can end the field.
  std::string input = "no nul here";
  char buffer[40];
  Reader in = memory_reader(input.data(), input.size());
  EXPECT_EQ(failure_of([&] { read_field(buffer, 37, in); }), "unexpected eof: No data available\n");
}

TEST(ReadField, TextAcrossBufferRefills) {
  // A file read through a tiny buffer: the text is split over many reads.
  char path[] = "/tmp/chaffer-field-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string text(1000, 'q');
  text += '\0';
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // The write left the file offset at the end, and the reader starts from wherever the descriptor
  // stands.
  lseek(fd, 0, SEEK_SET);
  // The 1001 bytes of text and NUL take at least 143 reads of 7.
  unsigned char small[7];
  Reader in = make_reader(fd, small, sizeof small);
  std::vector<char> buffer(30001);
  EXPECT_FALSE(read_field(buffer.data(), 30000, in));
  EXPECT_EQ(std::string(buffer.data()), std::string(1000, 'q'));
  close(fd);
  unlink(path);
}

TEST(PassThrough, PacketComesOutUnchanged) {
  std::string all_bytes;
  // Starts from 1 because a NUL would end the body; every other byte value has to pass unchanged.
  for (int c = 1; c < 256; ++c) all_bytes += static_cast<char>(c);
  std::vector<TestMessage> messages = {
      {},
      {"", "", "", "", 2},
      {std::string(37, 'T'), std::string(37, 'F'), std::string(73, 'S'), "AREA:X\r\x01MSGID\r", 2},
      {"To", "From", "Subj", all_bytes, 2},
      {"To", "From", "Subj", echo_body("BIG", 30000), 2},
      {"To", "From", "Subj", echo_body("BIG", 30001), 2},
      {"To", "From", "Subj", echo_body("BIG", 3 * 30001 + 5), 2},
      {"To", "From", "Subj", echo_body("BIG", 100000), 2},
      {"To", "From", "Subj", "netmail text\r", 2},
  };
  std::string packet = build_packet(messages);
  // At 300000 the whole packet, some 250000 bytes, fits the output buffer at once; at 1 every byte
  // fills it.
  for (std::size_t capacity : {1u, 7u, 64u, 300000u})
    EXPECT_TRUE(same_bytes(pass_through(packet, capacity), packet)) << capacity;
}

// The message loop over a file read through a buffer of the given size, so
// that headers, names, first chunks and long bodies all straddle refills;
// the messages whose From is "Spam" are dropped, as killed ones are.
std::string rewrite_from_file(const std::string& packet, std::size_t in_capacity) {
  char path[] = "/tmp/chaffer-refill-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, packet.data(), packet.size()), static_cast<ssize_t>(packet.size()));
  lseek(fd, 0, SEEK_SET);
  std::vector<unsigned char> in_buffer(in_capacity), out_buffer(97);
  std::string output;
  Reader in = make_reader(fd, in_buffer.data(), in_buffer.size());
  Writer out = memory_writer(output, out_buffer.data(), out_buffer.size());
  // Ties the writer to the refills of in, and has to be set before the first read. pass_through
  // does without it, as its input lies whole in memory.
  in.before_refill = &out;
  MessageRecord message;
  copy_packet_header(in, out);
  while (read_message(in, message)) {
    // The name is made a string because comparing the char array with a literal would compare
    // addresses.
    if (std::string(message.from_name) == "Spam")
      skip_message(in, message);
    else
      write_message(out, in, message);
  }
  release_reader(in);
  write_packet_end(out);
  flush(out, "test");
  close(fd);
  unlink(path);
  return output;
}

// Each length comes once in a kept message and once in a dropped one right behind it, so a skip
// that stops a byte early or late spoils the kept message that follows. The expected packet is
// built from the kept ones alone. Capacities 33 and 35 lie on either side of the 34 bytes that
// start a message, and the last one holds the whole file.
TEST(PassThrough, AcrossRefillsOfEverySize) {
  std::vector<TestMessage> all, kept;
  for (std::size_t body : {0u, 1u, 50u, 29999u, 30000u, 30001u, 30002u, 70000u}) {
    TestMessage keep{"To", "From", "Subj", echo_body("A", body), 2};
    TestMessage kill{std::string(37, 't'), "Spam", std::string(73, 's'), echo_body("B", body), 2};
    all.insert(all.end(), {keep, kill});
    kept.push_back(keep);
  }
  std::string packet = build_packet(all);
  for (std::size_t capacity : {1u, 2u, 7u, 33u, 35u, 97u, 4096u, 30001u, 1u << 20})
    EXPECT_TRUE(same_bytes(rewrite_from_file(packet, capacity), build_packet(kept))) << capacity;
}

TEST(PassThrough, HeaderAloneGetsTheClosingZeros) {
  std::string header = packet_header();
  EXPECT_TRUE(same_bytes(pass_through(header), header + std::string(2, '\0')));
}

TEST(PassThrough, NothingBehindTheEndIsCopied) {
  std::string packet = build_packet({{}});
  // Together with the two closing zeros a tail of 32 makes exactly 34 bytes, as many as the start
  // of a message, so 31, 32 and 33 try both sides of that length.
  for (std::size_t tail : {1u, 31u, 32u, 33u, 100u}) {
    std::string tailed = packet + std::string(tail, '\x55');
    EXPECT_TRUE(same_bytes(pass_through(tailed), packet)) << tail;
  }
  // So do fewer than 34 bytes behind a message that do not begin like one
  // (a message begins 02 00): padding, not a message cut short.
  std::string body_end = packet.substr(0, packet.size() - 2);
  // The second padding has the right first byte and a wrong second one, so both bytes have to be
  // looked at; the third is one byte short of 34.
  for (const std::string& padding :
       {std::string(20, '\x55'), std::string("\x02\x01", 2) + std::string(20, '\0'),
        std::string(33, '\0')}) {
    EXPECT_TRUE(same_bytes(pass_through(body_end + padding), packet));
  }
}

// A packet in memory with its header read, ready for read_message.
struct OpenPacket {
  // in points into the packet member, so the bytes must be in place before the reader is made, and
  // an OpenPacket must not be copied or moved: the copy's reader would still point into the old
  // one. The writer only gives the header somewhere to go.
  explicit OpenPacket(std::string bytes) : packet(std::move(bytes)) {
    in = memory_reader(packet.data(), packet.size());
    Writer out = memory_writer(header, out_buffer, sizeof out_buffer);
    copy_packet_header(in, out);
  }
  std::string packet, header;
  MessageRecord message;
  unsigned char out_buffer[64];
  Reader in;
};

TEST(PassThrough, ChunkBoundaries) {
  for (std::size_t size : {30000u, 30001u, 30002u}) {
    OpenPacket p(build_packet({{"a", "b", "c", echo_body("A", size), 2}}));
    ASSERT_TRUE(read_message(p.in, p.message));
    // A body of exactly 30000 still fits the first chunk; from 30001 on more_body says that the
    // rest is still in the reader.
    EXPECT_EQ(p.message.more_body, size > 30000) << size;
    skip_message(p.in, p.message);
    EXPECT_FALSE(read_message(p.in, p.message)) << "the skip must stop at the next message";
    // The read that returns false has also consumed the two closing zeros, so the reader stands at
    // the very end.
    EXPECT_EQ(reader_offset(p.in), p.packet.size());
  }
}

TEST(SkipMessage, LongKilledBodyIsPassedOverWhole) {
  TestMessage second{"Second", "Sender", "After", "AREA:B\rtext\r", 2};
  OpenPacket p(build_packet({{"a", "b", "c", echo_body("A", 70000), 2}, second}));
  ASSERT_TRUE(read_message(p.in, p.message));
  skip_message(p.in, p.message);
  ASSERT_TRUE(read_message(p.in, p.message));
  EXPECT_STREQ(p.message.to_name, "Second");
  // The string is made with chunk_size, so bytes left in the record by the long first message
  // would not be taken for part of this one.
  EXPECT_EQ(std::string(p.message.chunk, p.message.chunk_size), "AREA:B\rtext\r");
}

// The programs read the same table in tests/run and tests/check.
TEST(ReadMessage, DamagedPackets) {
  for (const DamagedPacket& d : damaged_packets())
    EXPECT_EQ(failure_of([&] { pass_through(d.packet); }), d.failure) << d.name;
}

TEST(ReadMessage, FailedReadIsNoEndOfPacket) {
  // Reading a directory fails with EISDIR, where a plain end of the file
  // would end the packet quietly.
  int fd = open("/", O_RDONLY);
  ASSERT_GE(fd, 0);
  unsigned char buffer[64];
  Reader in = make_reader(fd, buffer, sizeof buffer);
  MessageRecord message;
  // No packet header is read first, because the very first read already fails.
  EXPECT_EQ(failure_of([&] { read_message(in, message); }), "msgheader-read: Is a directory\n");
  close(fd);
}

TEST(PacketDate, FieldsAsSignedValues) {
  PacketHeader header;
  std::string bytes = packet_header({-1, 11, 31, 23, 59, 59});
  // The header text must be no longer than header.bytes, since std::copy does not check the room.
  // The year of -1 has to come back as -1 and not as 65535, which the same sixteen bits give when
  // read unsigned.
  std::copy(bytes.begin(), bytes.end(), header.bytes);
  PacketDate d = packet_date(header);
  EXPECT_EQ(d.year, -1);
  EXPECT_EQ(d.month, 11);
  EXPECT_EQ(d.day, 31);
  EXPECT_EQ(d.hour, 23);
  EXPECT_EQ(d.minute, 59);
  EXPECT_EQ(d.second, 59);
}

}  // namespace
