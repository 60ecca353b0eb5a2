// The time stamp that opens every report line of the programs, so that the
// lines of chaffer and of the programs around it read alike in one log.
#ifndef CHAFFER_PROGRAM_TIME_STAMP_H
#define CHAFFER_PROGRAM_TIME_STAMP_H

#include <string>

#include "os/os.h"

/// "Sun May 05 09:07:03 1996": 24 characters, English names in any locale.
struct TimeStamp {
  char text[25];
};

TimeStamp format_time_stamp(const os::LocalTime& time);

/// The local time now; worked out once a second.
TimeStamp make_time_stamp();

/// "held until YYYY-MM-DD HH:MM" in local time, minutes cut: what the kill
/// of a held origin shows in place of the rule's reason.
std::string held_text(long long until);

#endif
