#include "run/judge_ahead.h"

#include <version>

#include "match/match.h"
#include "match/pattern.h"
#include "packet/packet.h"
#include "rules/rules.h"
#include "state/state.h"
#include "stream/stream.h"

// Threads where the C++ library has them (MinGW's win32 build of it has
// none). The fault-injection build judges in the run: its plans count the
// calls of the run in their order, which a second reader would change.
#if defined(__cpp_lib_jthread) && !defined(CHAFFER_FAULTS)
#define CHAFFER_JUDGE_AHEAD 1
#endif

#if CHAFFER_JUDGE_AHEAD

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fail/fail.h"

// One verdict of the match file, for the message at start.
struct AheadVerdict {
  uint64_t start = 0;
  MatchVerdict verdict;
  std::vector<uint32_t> audits;
};

struct JudgeAhead {
  // As many verdicts as a few hundred kilobytes of packet give: enough that
  // neither side waits on the other message by message, few enough to stay
  // in the cache. Each side wakes the other only after a batch, so that a
  // side that is far ahead does not sleep and wake for every message.
  static constexpr std::size_t kRing = 1024;
  static constexpr std::size_t kBatch = 64;

  os::Handle input;
  const RuleTable& rules;
  const MatchTable& match;
  FloodState* floods;  ///< where every echomail message is counted, null without

  std::mutex lock;
  std::condition_variable wake_run, wake_thread;
  std::vector<AheadVerdict> ring = std::vector<AheadVerdict>(kRing);
  std::size_t head = 0;  ///< verdicts made, all told
  std::size_t tail = 0;  ///< verdicts handed back by the run
  bool ended = false;    ///< the thread makes no more
  bool stop = false;     ///< the run wants no more
  std::size_t next = 0;  ///< the run's own: the verdict it takes next
  std::size_t seen = 0;  ///< the run's own: head when it last looked
  bool run_waits = false;
  bool thread_waits = false;
  /// Set once the thread has ended and been waited for: the run judges
  /// every message from then on itself.
  bool joined = false;
  /// The run met a verdict for another message than its own: what the
  /// thread counted is no longer the run's.
  bool lost = false;
  std::thread thread;

  JudgeAhead(os::Handle h, const RuleTable& r, const MatchTable& m, FloodState* f)
      : input(h), rules(r), match(m), floods(f) {}
};

namespace {

// The one thread a run starts, for the stop on a failure's way out.
std::atomic<JudgeAhead*> g_running{nullptr};

void stop_running() { stop_judging_ahead(g_running.exchange(nullptr)); }

// Waits until there is room for one more verdict; false once the run wants
// no more.
bool wait_for_room(JudgeAhead& a) {
  std::unique_lock<std::mutex> hold(a.lock);
  if (a.head - a.tail == JudgeAhead::kRing) {
    a.thread_waits = true;
    a.wake_thread.wait(
        hold, [&] { return a.stop || a.head - a.tail <= JudgeAhead::kRing - JudgeAhead::kBatch; });
    a.thread_waits = false;
  }
  return !a.stop;
}

void made_one(JudgeAhead& a) {
  std::lock_guard<std::mutex> hold(a.lock);
  ++a.head;
  if (a.run_waits && a.head - a.tail >= JudgeAhead::kBatch) a.wake_run.notify_one();
}

void judge_all(JudgeAhead& a) {
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kStreamBuffer]);
  std::unique_ptr<char[]> msgbuffer(new char[kMsgBufferSize]);
  Reader in = make_reader_at(a.input, buffer.get(), kStreamBuffer);
  MessageFields message{};
  message.msgbuffer = msgbuffer.get();
  MatchScratch scratch;
  scratch.floods = a.floods;
  skip_packet_header(in);
  while (read_message(in, message)) {
    const Verdict verdict = judge_message(message, a.rules);
    // A slot for every message counted, asked or not: a message is counted
    // exactly when its verdict is handed over, and the run counts from the
    // first one that the thread did not hand over.
    if (asks_match(verdict, message, a.match) || (a.floods && message.area_tag[0])) {
      if (!wait_for_room(a)) return;
      // The slot at head is the thread's alone until made_one hands it over.
      AheadVerdict& slot = a.ring[a.head % JudgeAhead::kRing];
      slot.start = message.start;
      slot.verdict = judge_by_match(verdict, message, in, a.match, scratch);
      slot.audits = scratch.audits;
      made_one(a);
    }
    skip_message(in, message);
  }
}

void thread_body(JudgeAhead& a) {
  // A failure here ends this thread's judging, never the run: the run meets
  // the same failure itself when it comes to that message. Anything else
  // thrown (memory running out) ends it the same way.
  try {
    run_recoverable([&] { judge_all(a); });
  } catch (...) {
  }
  release_thread_patterns();
  std::lock_guard<std::mutex> hold(a.lock);
  a.ended = true;
  a.wake_run.notify_one();
}

void end_thread(JudgeAhead& a) {
  {
    std::lock_guard<std::mutex> hold(a.lock);
    a.stop = true;
    a.wake_thread.notify_one();
  }
  a.thread.join();
  a.joined = true;
}

// The thread's verdict for the message at start, into verdict and audits;
// false where it has none (it has ended before), after which it is waited
// for and the run judges for itself. The run takes what the thread has made
// in one go and reads it without the lock: the thread writes only past
// head, and reuses no slot until the run hands it back.
bool take_verdict(JudgeAhead& a, uint64_t start, MatchVerdict& verdict,
                  std::vector<uint32_t>& audits) {
  if (a.next == a.seen) {
    std::unique_lock<std::mutex> hold(a.lock);
    a.tail = a.next;
    if (a.thread_waits && a.head - a.tail <= JudgeAhead::kRing - JudgeAhead::kBatch)
      a.wake_thread.notify_one();
    if (a.head == a.tail && !a.ended) {
      a.run_waits = true;
      a.wake_run.wait(hold, [&] { return a.ended || a.head - a.tail >= JudgeAhead::kBatch; });
      a.run_waits = false;
    }
    a.seen = a.head;
    if (a.seen == a.next) {
      hold.unlock();
      end_thread(a);
      return false;
    }
  }
  const AheadVerdict& slot = a.ring[a.next % JudgeAhead::kRing];
  // Both read the same bytes in the same order; a verdict for another
  // message would mean they did not, and is not taken.
  if (slot.start != start) {
    end_thread(a);
    a.lost = true;
    return false;
  }
  verdict = slot.verdict;
  audits = slot.audits;
  ++a.next;
  return true;
}

}  // namespace

JudgeAhead* start_judging_ahead(const Reader& in, const RuleTable& rules, const MatchTable& match,
                                FloodState* floods) {
  // A reader through read() goes on from the handle's position, which a
  // read at an offset moves on Windows (and puts back, but not at once).
  if (!match.index || in.kind != ReaderKind::mapped || g_running.load()) return nullptr;
  auto ahead = std::make_unique<JudgeAhead>(in.handle, rules, match, floods);
  // The interruptions are the run's to handle: the thread starts with them
  // held and keeps them so.
  os::hold_interrupts(true);
  try {
    ahead->thread = std::thread(thread_body, std::ref(*ahead));
  } catch (...) {
    os::hold_interrupts(false);
    return nullptr;
  }
  os::hold_interrupts(false);
  static const bool registered = std::atexit(stop_running) == 0;
  (void)registered;
  g_running.store(ahead.get());
  return ahead.release();
}

Judgement judge_next(JudgeAhead* ahead, MessageFields& message, const Reader& in,
                     const RuleTable& rules, const MatchTable& match, MatchScratch& scratch) {
  if (!ahead || ahead->joined) return judge_by_both(message, in, rules, match, scratch);
  Judgement j{judge_message(message, rules), {}};
  scratch.audits.clear();
  const bool asked = asks_match(j.verdict, message, match);
  if (!asked && !(ahead->floods && message.area_tag[0])) return j;
  if (!take_verdict(*ahead, message.start, j.by_match, scratch.audits)) {
    if (ahead->lost && scratch.floods) {
      flood_forget(*scratch.floods);
      scratch.floods = nullptr;
    }
    j.by_match = judge_by_match(j.verdict, message, in, match, scratch);
  }
  if (j.by_match.kill) j.verdict.keep = false;
  return j;
}

void stop_judging_ahead(JudgeAhead* ahead) {
  if (!ahead) return;
  JudgeAhead* expected = ahead;
  g_running.compare_exchange_strong(expected, nullptr);
  if (!ahead->joined) end_thread(*ahead);
  delete ahead;
}

#else

JudgeAhead* start_judging_ahead(const Reader&, const RuleTable&, const MatchTable&, FloodState*) {
  return nullptr;
}

Judgement judge_next(JudgeAhead*, MessageFields& message, const Reader& in, const RuleTable& rules,
                     const MatchTable& match, MatchScratch& scratch) {
  return judge_by_both(message, in, rules, match, scratch);
}

void stop_judging_ahead(JudgeAhead*) {}

#endif
