// chaffer's console report: the three report lines, each opened by the time
// stamp, and the tick clock behind the elapsed seconds.
#ifndef CHAFFER_FILTER_REPORT_H
#define CHAFFER_FILTER_REPORT_H

#include <cstdint>
#include <string>
#include <string_view>

#include "os/os.h"
#include "packet/packet.h"
#include "program/time_stamp.h"

/// The wall clock in ticks of 1/18.2 second; wraps like a 32-bit counter.
int32_t tick_now();

/// Whole seconds between two tick readings, truncated toward zero.
long elapsed_seconds(int32_t start, int32_t end);

// Each line begins with a line end and ends without one.
std::string processing_line(const TimeStamp& stamp, const char* packet_path,
                            const PacketDate& date);
std::string killed_line(const TimeStamp& stamp, const MessageFields& message, unsigned rule_number);
/// The same for a kill by the match file: "by match rule: N", then
/// " (REASON)" where the rule gives one.
std::string match_killed_line(const TimeStamp& stamp, const MessageFields& message,
                              unsigned rule_number, std::string_view reason);
/// An audit rule that held: "CHAFFER Audit" in place of "CHAFFER Killed".
std::string audit_line(const TimeStamp& stamp, const MessageFields& message, unsigned rule_number,
                       std::string_view reason);
/// A packet that chaffer-release put back: "CHAFFER Released NAME: passed
/// unfiltered, as chaffer-release wrote it".
std::string released_line(const TimeStamp& stamp, const std::string& name);
std::string summary_line(const TimeStamp& stamp, long killed, long messages, long seconds);

#endif
