#include "program/time_stamp.h"

#include <cstdio>

TimeStamp format_time_stamp(const os::LocalTime& t) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  TimeStamp stamp;
  std::snprintf(stamp.text, sizeof stamp.text, "%s %s %02d %02d:%02d:%02d %04d",
                days[(t.weekday % 7 + 7) % 7], months[(t.month % 12 + 12) % 12], t.day % 100,
                t.hour % 100, t.minute % 100, t.second % 100, t.year % 10000);
  return stamp;
}

TimeStamp make_time_stamp() {
  // A run that kills thousands of messages stamps thousands of lines within
  // the same second; the local time is worked out once per second.
  static long long last_second = -1;
  static TimeStamp last;
  long long now = os::clock_seconds();
  if (now != last_second) {
    last = format_time_stamp(os::local_time());
    last_second = now;
  }
  return last;
}

std::string held_text(long long until) {
  const os::LocalTime t = os::local_time_at(until);
  char text[48];
  std::snprintf(text, sizeof text, "held until %04d-%02d-%02d %02d:%02d", t.year, t.month + 1,
                t.day, t.hour, t.minute);
  return text;
}
