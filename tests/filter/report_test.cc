/*
 * Pins the exact text of the report lines and the tick arithmetic behind the elapsed time. One
 * fixed stamp is passed to each line formatter, so the expected strings don't depend on the clock.
 */
#include "filter/report.h"

#include <cstring>

#include <gtest/gtest.h>

#include "support/message_record.h"

namespace {

TEST(TimeStamp, FixedShapeWithLeadingZeros) {
  // Fields run year, month from 0, day, weekday from 0 for Sunday, then the time: 4 gives May, 0
  // gives Sun.
  EXPECT_STREQ(format_time_stamp({1996, 4, 5, 0, 9, 7, 3}).text, "Sun May 05 09:07:03 1996");
  EXPECT_STREQ(format_time_stamp({2026, 11, 31, 4, 23, 59, 59}).text, "Thu Dec 31 23:59:59 2026");
  EXPECT_STREQ(format_time_stamp({2000, 0, 1, 6, 0, 0, 0}).text, "Sat Jan 01 00:00:00 2000");
  EXPECT_EQ(std::strlen(make_time_stamp().text), 24u);
}

TEST(ElapsedSeconds, TicksAtEighteenPointTwo) {
  struct Case {
    int32_t start, end;
    // Whole seconds, rounded down: 18 / 18.2 is below 1, 19 / 18.2 just above. The wrapping case
    // also spans 19 ticks (5 + 1 + 13).
    long seconds;
  } cases[] = {
      {0, 18, 0},
      {0, 19, 1},
      {0, 182, 10},
      {1000, 1182, 10},
      {INT32_MAX - 5, INT32_MIN + 13, 1},  // the counter wraps
      {0, 18 * 40000, 39560},              // beyond what 16 bits would hold
  };
  for (const Case& c : cases)
    EXPECT_EQ(elapsed_seconds(c.start, c.end), c.seconds) << c.start << ".." << c.end;
}

TEST(ReportLines, Formats) {
  TimeStamp stamp = format_time_stamp({1996, 4, 5, 0, 9, 7, 3});
  EXPECT_EQ(
      processing_line(stamp, "in/x.pkt", {1996, 4, 3, 9, 5, 0}),
      "\nSun May 05 09:07:03 1996 CHAFFER Processing packet  : in/x.pkt, 03.04.1996 09:05:00");
  // The packet's month is printed as stored, with no offset, and a short year is padded with
  // spaces, not zeros.
  EXPECT_EQ(processing_line(stamp, "p", {96, 0, 1, 0, 0, 0}),
            "\nSun May 05 09:07:03 1996 CHAFFER Processing packet  : p, 01.00.  96 00:00:00");
  // Out-of-range fields are printed as they are; widths are minimums, so 100 takes three places.
  EXPECT_EQ(processing_line(stamp, "p", {-1, -2, -3, 100, 0, 0}),
            "\nSun May 05 09:07:03 1996 CHAFFER Processing packet  : p, -3.-2.  -1 100:00:00");

  MessageRecord m;
  m.set({.to = "All", .from = "Spam Sender", .subject = "Buy now"});
  std::strcpy(m.area_tag, "NET.CHAT");
  EXPECT_EQ(
      killed_line(stamp, m, 7),
      "\nSun May 05 09:07:03 1996 CHAFFER Killed NET.CHAT: Spam Sender to All Subj:Buy now by "
      "rule: 7");
  EXPECT_EQ(summary_line(stamp, 3, 40000, 12),
            "\nSun May 05 09:07:03 1996 CHAFFER Killed: 3/40000 in 12s");
}

}  // namespace
