#include "filter/judge_ahead.h"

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

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fail/fail.h"

// The arrivals of a large packet, read and looked up ahead of the thread
// that judges: a message's fingerprint and its counts in the file are its
// own, and only the counts within the run go message by message. A scout
// finds where the messages are and hands them out in batches; workers,
// each with its own reader and its own connection to the state file, read
// the batches and look them up; the judging thread takes the arrivals in
// the packet's order. Like the thread that judges, these only read: where
// they cannot (a read, a damaged message, a state file that fails), the
// judging thread reads and looks up for itself from there on.
struct ArrivalBatch {
  uint64_t begin = 0;            ///< where its first message starts
  std::size_t messages = 0;      ///< echomail or not
  std::vector<uint64_t> starts;  ///< of its echomail messages
  std::vector<Arrival> arrivals;
  std::string said;     ///< the lines its worker kept, for the judging thread to say
  bool done = false;    ///< arrivals are made (the pool's lock)
  bool failed = false;  ///< they could not be
};

struct ArrivalsAhead {
  static constexpr std::size_t kRing = 64;
  static constexpr std::size_t kBatchMessages = 64;
  static constexpr uint64_t kBatchBytes = 256 * 1024;
  /// Smaller packets are read and looked up by the judging thread alone:
  /// the threads and connections would cost more than they save.
  static constexpr uint64_t kFrom = 4 * 1024 * 1024;

  os::Handle input;
  const MatchTable& match;
  const FloodState& floods;

  std::mutex lock;
  std::condition_variable wake_scout, wake_workers, wake_judge;
  std::vector<ArrivalBatch> ring = std::vector<ArrivalBatch>(kRing);
  std::size_t made = 0;     ///< batches the scout handed out
  std::size_t claimed = 0;  ///< batches a worker took
  std::size_t taken = 0;    ///< batches the judging thread is done with
  bool scouted = false;     ///< the scout hands out no more
  std::size_t working = 0;  ///< workers that have not ended
  bool stop = false;
  std::size_t next = 0;     ///< the judging thread's own: its place in batch taken
  bool taken_done = false;  ///< the judging thread's own: batch taken is done
  bool given_up = false;    ///< the judging thread's own: it takes no more
  std::thread scout;
  std::vector<std::thread> workers;

  ArrivalsAhead(os::Handle h, const MatchTable& m, const FloodState& f)
      : input(h), match(m), floods(f) {}
};

// One verdict of the match file, for the message at start.
struct AheadVerdict {
  uint64_t start = 0;
  MatchVerdict verdict;
  std::vector<uint32_t> audits;
  /// The lines that judging the message said (a state file that failed),
  /// kept by the thread for the run to print as it takes the verdict.
  std::string said;
};

struct JudgeAhead {
  // As many verdicts as a few hundred kilobytes of packet give: enough that
  // neither side waits on the other message by message, few enough to stay
  // in the cache. Each side wakes the other only after a batch, so that a
  // side that is far ahead does not sleep and wake for every message.
  static constexpr std::size_t kRing = 1024;
  static constexpr std::size_t kBatch = 64;
  /// A smaller packet is judged in the run: its few messages cost less than
  /// a thread's start and the handing over, and a busy machine may not run
  /// the thread at once, where the run would wait for it.
  static constexpr uint64_t kFrom = 256 * 1024;

  os::Handle input;
  const RuleTable& rules;
  const MatchTable& match;
  FloodState* floods;  ///< where every echomail message is counted, null without
  uint64_t size;       ///< the packet's

  std::mutex lock;
  std::condition_variable wake_run, wake_thread;
  std::vector<AheadVerdict> ring = std::vector<AheadVerdict>(kRing);
  std::size_t head = 0;   ///< verdicts made, all told
  std::size_t tail = 0;   ///< verdicts handed back by the run
  bool ended = false;     ///< the thread makes no more
  std::string said_last;  ///< lines kept after its last verdict, for the run
  bool stop = false;      ///< the run wants no more
  std::size_t next = 0;   ///< the run's own: the verdict it takes next
  std::size_t seen = 0;   ///< the run's own: head when it last looked
  bool run_waits = false;
  bool thread_waits = false;
  /// Set once the thread has ended and been waited for: the run judges
  /// every message from then on itself.
  bool joined = false;
  /// The run met a verdict for another message than its own: what the
  /// thread counted is no longer the run's.
  bool lost = false;
  std::thread thread;

  JudgeAhead(os::Handle h, const RuleTable& r, const MatchTable& m, FloodState* f, uint64_t s)
      : input(h), rules(r), match(m), floods(f), size(s) {}
};

namespace {

// The one thread a run starts, for the stop on a failure's way out.
std::atomic<JudgeAhead*> g_running{nullptr};

// Whether the thread hands over a verdict for the message: one the match
// file is asked of, and, where it counts, every echomail message, so that a
// message is counted exactly when its verdict is handed over. The thread
// and the run must agree on it message by message.
bool handed_over(const JudgeAhead& a, const Verdict& verdict, const MessageFields& message) {
  return asks_match(verdict, message, a.match) || (a.floods && message.area_tag[0]);
}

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

// A reader of the packet at offsets of its own, with the buffers it needs.
struct OwnReader {
  os::Handle handle;
  std::unique_ptr<unsigned char[]> buffer{new unsigned char[kStreamBuffer]};
  std::unique_ptr<char[]> msgbuffer{new char[kMsgBufferSize]};
  Reader in;
  MessageFields message{};
  explicit OwnReader(os::Handle h) : handle(h), in(make_reader_at(h, buffer.get(), kStreamBuffer)) {
    message.msgbuffer = msgbuffer.get();
  }
  /// From offset on, the bytes held before let go.
  void start_at(uint64_t offset) {
    in = make_reader_at(handle, buffer.get(), kStreamBuffer, offset);
  }
};

void hand_out(ArrivalsAhead& p, ArrivalBatch& batch) {
  std::unique_lock<std::mutex> hold(p.lock);
  p.wake_scout.wait(hold, [&] { return p.stop || p.made - p.taken < ArrivalsAhead::kRing; });
  if (p.stop) return;
  ArrivalBatch& slot = p.ring[p.made % ArrivalsAhead::kRing];
  slot.begin = batch.begin;
  slot.messages = batch.messages;
  slot.starts.swap(batch.starts);
  slot.done = slot.failed = false;
  ++p.made;
  p.wake_workers.notify_one();
}

void scout_all(ArrivalsAhead& p) {
  OwnReader r(p.input);
  skip_packet_header(r.in);
  ArrivalBatch batch;
  while (!p.stop && read_message(r.in, r.message)) {
    if (batch.messages == 0) batch.begin = r.message.start;
    ++batch.messages;
    take_area_tag(r.message);
    if (r.message.area_tag[0]) batch.starts.push_back(r.message.start);
    skip_message(r.in, r.message);
    if (batch.messages == ArrivalsAhead::kBatchMessages ||
        reader_offset(r.in) - batch.begin >= ArrivalsAhead::kBatchBytes) {
      hand_out(p, batch);
      batch.messages = 0;
      batch.starts.clear();
    }
  }
  if (batch.messages) hand_out(p, batch);
}

// The batch's arrivals; false where its messages are not the ones the scout
// found.
bool read_batch(ArrivalsAhead& p, OwnReader& r, MatchScratch& scratch, FloodLook* look,
                ArrivalBatch& batch) {
  r.start_at(batch.begin);
  batch.arrivals.resize(batch.starts.size());
  std::size_t at = 0;
  for (std::size_t i = 0; i < batch.messages; ++i) {
    if (!read_message(r.in, r.message)) return false;
    take_area_tag(r.message);
    if (r.message.area_tag[0]) {
      if (at == batch.starts.size() || batch.starts[at] != r.message.start) return false;
      match_arrival(r.message, r.in, p.match, scratch);
      Arrival& arrival = batch.arrivals[at++];
      std::swap(arrival, scratch.arrival);
      if (look && !flood_look_up(*look, p.floods, arrival)) look = nullptr;
    }
    skip_message(r.in, r.message);
  }
  return at == batch.starts.size();
}

void work_all(ArrivalsAhead& p, KeepLines& keep) {
  OwnReader r(p.input);
  MatchScratch scratch;
  std::shared_ptr<FloodLook> look = open_flood_look(p.floods);
  for (;;) {
    ArrivalBatch* batch;
    {
      std::unique_lock<std::mutex> hold(p.lock);
      p.wake_workers.wait(hold, [&] { return p.stop || p.scouted || p.claimed < p.made; });
      if (p.stop || p.claimed == p.made) return;
      batch = &p.ring[p.claimed++ % ArrivalsAhead::kRing];
    }
    // The batch is this worker's alone until it is done: the scout reuses
    // it only once the judging thread is past it.
    bool made = false;
    run_recoverable([&] { made = read_batch(p, r, scratch, look.get(), *batch); });
    // The lines of a batch that failed are made again by the judging
    // thread, which reads it for itself.
    batch->said = keep.take();
    std::lock_guard<std::mutex> hold(p.lock);
    batch->done = true;
    batch->failed = !made;
    p.wake_judge.notify_all();
    if (!made) return;
  }
}

void scout_body(ArrivalsAhead& p) {
  // Whatever the scout meets, the judging thread meets again as it reads
  // the same messages: its lines are dropped.
  KeepLines keep;
  try {
    run_recoverable([&] { scout_all(p); });
  } catch (...) {
  }
  std::lock_guard<std::mutex> hold(p.lock);
  p.scouted = true;
  p.wake_workers.notify_all();
  p.wake_judge.notify_all();
}

void worker_body(ArrivalsAhead& p) {
  KeepLines keep;
  try {
    work_all(p, keep);
  } catch (...) {
  }
  std::lock_guard<std::mutex> hold(p.lock);
  --p.working;
  p.wake_judge.notify_all();
}

void stop_arrivals(ArrivalsAhead* p) {
  if (!p) return;
  {
    std::lock_guard<std::mutex> hold(p->lock);
    p->stop = true;
  }
  p->wake_scout.notify_all();
  p->wake_workers.notify_all();
  if (p->scout.joinable()) p->scout.join();
  for (std::thread& t : p->workers) t.join();
  delete p;
}

using Arrivals = std::unique_ptr<ArrivalsAhead, decltype(&stop_arrivals)>;

Arrivals start_arrivals(const JudgeAhead& a) {
  Arrivals p(nullptr, stop_arrivals);
  if (!a.floods || a.size < ArrivalsAhead::kFrom) return p;
  p.reset(new ArrivalsAhead(a.input, a.match, *a.floods));
  // The scout, the judging thread and the run keep a core busy each.
  const unsigned cores = std::thread::hardware_concurrency();
  const unsigned workers = std::clamp(cores > 3 ? cores - 3 : 1u, 1u, 4u);
  try {
    p->scout = std::thread(scout_body, std::ref(*p));
    for (unsigned i = 0; i < workers; ++i) {
      {
        std::lock_guard<std::mutex> hold(p->lock);
        ++p->working;
      }
      try {
        p->workers.emplace_back(worker_body, std::ref(*p));
      } catch (...) {
        std::lock_guard<std::mutex> hold(p->lock);
        --p->working;
        throw;
      }
    }
  } catch (...) {
    // Whatever started stops at once; the judging thread reads for itself.
    p.reset();
  }
  return p;
}

// The arrival of the echomail message at start, read ahead, into arrival;
// false where there is none (the threads ended or failed), and from then
// on always.
bool take_arrival(ArrivalsAhead& p, uint64_t start, Arrival& arrival) {
  if (p.given_up) return false;
  std::unique_lock<std::mutex> hold(p.lock, std::defer_lock);
  for (;;) {
    ArrivalBatch& batch = p.ring[p.taken % ArrivalsAhead::kRing];
    if (!p.taken_done) {
      if (!hold.owns_lock()) hold.lock();
      // A batch handed out is done by a worker, unless none is left.
      p.wake_judge.wait(hold, [&] {
        return p.taken < p.made ? batch.done || p.working == 0 : p.scouted || p.working == 0;
      });
      if (p.taken == p.made || !batch.done || batch.failed) break;
      // Done, it is no one else's until the judging thread is past it.
      p.taken_done = true;
      hold.unlock();
      // Kept by this thread in turn, with the verdict of the message
      // being judged.
      if (!batch.said.empty()) error_line(batch.said);
    }
    if (p.next < batch.starts.size()) {
      if (batch.starts[p.next] != start) break;
      std::swap(arrival, batch.arrivals[p.next++]);
      return true;
    }
    if (!hold.owns_lock()) hold.lock();
    ++p.taken;
    p.next = 0;
    p.taken_done = false;
    p.wake_scout.notify_one();
  }
  // What the others would still read is of no use now.
  p.given_up = true;
  if (!hold.owns_lock()) hold.lock();
  p.stop = true;
  hold.unlock();
  p.wake_scout.notify_all();
  p.wake_workers.notify_all();
  return false;
}

void judge_all(JudgeAhead& a, KeepLines& keep) {
  Arrivals arrivals = start_arrivals(a);
  OwnReader r(a.input);
  Reader& in = r.in;
  MessageFields& message = r.message;
  MatchScratch scratch;
  scratch.floods = a.floods;
  skip_packet_header(in);
  while (read_message(in, message)) {
    const Verdict verdict = judge_message(message, a.rules);
    // The run counts from the first message that the thread did not hand
    // over.
    if (handed_over(a, verdict, message)) {
      if (!wait_for_room(a)) return;
      // The slot at head is the thread's alone until made_one hands it over.
      AheadVerdict& slot = a.ring[a.head % JudgeAhead::kRing];
      slot.start = message.start;
      if (arrivals && message.area_tag[0] &&
          take_arrival(*arrivals, message.start, scratch.arrival))
        scratch.arrival_given = true;
      slot.verdict = judge_by_match(verdict, message, in, a.match, scratch);
      slot.audits = scratch.audits;
      slot.said = keep.take();
      made_one(a);
    }
    skip_message(in, message);
  }
}

void thread_body(JudgeAhead& a) {
  // A failure here ends this thread's judging, never the run: the run meets
  // the same failure itself when it comes to that message. Anything else
  // thrown (memory running out) ends it the same way. It prints nothing:
  // the error stream is the run's.
  KeepLines keep;
  try {
    run_recoverable([&] { judge_all(a, keep); });
  } catch (...) {
  }
  release_thread_patterns();
  std::lock_guard<std::mutex> hold(a.lock);
  a.said_last = keep.take();
  a.ended = true;
  a.wake_run.notify_one();
}

// Stops the thread and waits for it. With say, the lines it kept that the
// run has not printed yet (for verdicts it did not take, and after its last
// one) are printed now, once: the store they tell of is broken for the rest
// of the run, whether or not the run comes to the message.
void end_thread(JudgeAhead& a, bool say = true) {
  {
    std::lock_guard<std::mutex> hold(a.lock);
    a.stop = true;
    a.wake_thread.notify_one();
  }
  a.thread.join();
  a.joined = true;
  if (!say) return;
  std::string said;
  for (std::size_t i = a.next; i < a.head; ++i) said += a.ring[i % JudgeAhead::kRing].said;
  said += a.said_last;
  if (!said.empty()) error_line(said);
}

// A run that ends in failure has said its failure: nothing follows it.
void stop_running() {
  JudgeAhead* a = g_running.exchange(nullptr);
  if (a && !a->joined) end_thread(*a, false);
  delete a;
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
  // Where the run alone would have said them: as it judges the message.
  if (!slot.said.empty()) error_line(slot.said);
  ++a.next;
  return true;
}

}  // namespace

JudgeAhead* start_judging_ahead(const Reader& in, const RuleTable& rules, const MatchTable& match,
                                FloodState* floods) {
  // A reader through read() goes on from the handle's position, which a
  // read at an offset moves on Windows (and puts back, but not at once).
  if (!match.index || in.kind != ReaderKind::mapped || in.size < JudgeAhead::kFrom ||
      g_running.load())
    return nullptr;
  auto ahead = std::make_unique<JudgeAhead>(in.handle, rules, match, floods, in.size);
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
  if (!handed_over(*ahead, j.verdict, message)) return j;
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
