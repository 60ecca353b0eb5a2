#include "state/state.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_map>
#include <utility>

#include "fail/fail.h"
#include "os/os.h"

// Header only, inlined: one hash on every platform, with nothing to link.
#define XXH_INLINE_ALL
#include <xxhash.h>

#ifdef CHAFFER_HAVE_SQLITE
#include <sqlite3.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// What each byte is to the fingerprint: text (its folded value), a blank,
// or the end of a line.
struct ByteClass {
  unsigned char kind[256];
  unsigned char folded[256];
  ByteClass() {
    for (int c = 0; c < 256; ++c) {
      kind[c] = 0;
      folded[c] = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
    kind[static_cast<unsigned char>(' ')] = kind[static_cast<unsigned char>('\t')] = 1;
    kind[static_cast<unsigned char>('\n')] = 1;
    kind[static_cast<unsigned char>('\r')] = 2;
  }
};
const ByteClass kBytes;

XXH3_state_t& hash_of(Fingerprinter& f) { return *static_cast<XXH3_state_t*>(f.hash.get()); }

void flush_out(Fingerprinter& f) {
  if (f.used) XXH3_128bits_update(&hash_of(f), f.out, f.used);
  f.used = 0;
}

// The bytes of a line that counts, from its head on, up to its CR or end;
// returns where it stopped. Every body byte of a counting run passes here,
// so the state lives in locals and the room in out is checked once a stretch.
const unsigned char* put_text(Fingerprinter& f, const unsigned char* p, const unsigned char* end) {
  bool blank = f.blank_due && f.any_text;
  bool any = f.any_text;
  while (p < end) {
    // Each byte puts out two at most: a blank before it and itself.
    std::size_t room = (sizeof f.out - f.used) / 2;
    if (room == 0) {
      flush_out(f);
      room = sizeof f.out / 2;
    }
    const unsigned char* stop = p + std::min<std::size_t>(room, static_cast<std::size_t>(end - p));
    unsigned char* o = f.out + f.used;
    bool at_cr = false;
    while (p < stop && !at_cr) {
#if defined(__SSE2__)
      // Sixteen bytes of plain text at once: no line end, tab or LF and no
      // two blanks side by side, so that each blank stands for itself. A
      // blank in front is one only after text; one at the end stays due, as
      // the next byte decides it. Most of a body's text is like that; the
      // rest goes byte by byte below.
      while (stop - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const unsigned blanks =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(' '))));
        const __m128i others = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')),
                                            _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')),
                                                         _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))));
        if (_mm_movemask_epi8(others) != 0 || (blanks & (blanks >> 1)) != 0 ||
            ((blanks & 1u) != 0 && (blank || !any)))
          break;
        const __m128i lower = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('a' - 1)),
                                            _mm_cmplt_epi8(v, _mm_set1_epi8('z' + 1)));
        if (blank) *o++ = ' ';
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                         _mm_sub_epi8(v, _mm_and_si128(lower, _mm_set1_epi8(0x20))));
        p += 16;
        o += 16;
        blank = (blanks & 0x8000u) != 0;
        if (blank) --o;
        any = true;
      }
#endif
      const unsigned char* bytes_end = std::min(stop, p + 16);
      for (; p < bytes_end; ++p) {
        const unsigned char kind = kBytes.kind[*p];
        if (kind == 0) {
          if (blank) *o++ = ' ';
          blank = false;
          any = true;
          *o++ = kBytes.folded[*p];
        } else if (kind == 1) {
          blank = any;
        } else {
          at_cr = true;  // the CR that ends the line
          break;
        }
      }
    }
    f.used = static_cast<std::size_t>(o - f.out);
    if (at_cr) break;
  }
  f.blank_due = blank;
  f.any_text = any;
  return p;
}

bool starts(const char* head, std::size_t size, std::string_view prefix) {
  return size >= prefix.size() && std::memcmp(head, prefix.data(), prefix.size()) == 0;
}

// Whether a line that begins with head (all of it where ended) is left out.
bool left_out(const Fingerprinter& f, bool ended) {
  const char* h = f.head;
  const std::size_t n = f.head_used;
  if (n == 0) return false;
  if (h[0] == '\x01') return true;
  if (f.first_line && starts(h, n, "AREA:")) return true;
  if (starts(h, n, "SEEN-BY:") || starts(h, n, " * Origin:")) return true;
  // The tear line: "---" alone or with text after a blank.
  return (ended && n == 3 && starts(h, n, "---")) || starts(h, n, "--- ");
}

void decide(Fingerprinter& f, bool ended) {
  f.skipping = left_out(f, ended);
  f.first_line = false;
  f.in_line = true;
  if (!f.skipping) {
    auto* head = reinterpret_cast<const unsigned char*>(f.head);
    put_text(f, head, head + f.head_used);  // the head holds no CR
  }
}

void end_line(Fingerprinter& f) {
  if (!f.in_line) decide(f, true);
  if (!f.skipping) f.blank_due = true;
  f.in_line = false;
  f.skipping = false;
  f.head_used = 0;
}

}  // namespace

void fingerprint_start(Fingerprinter& f) {
  if (!f.hash) {
    XXH3_state_t* made = XXH3_createState();
    if (!made) fail_errno("\nalloc(fingerprint)", ENOMEM);
    f.hash =
        std::shared_ptr<void>(made, [](void* p) { XXH3_freeState(static_cast<XXH3_state_t*>(p)); });
  }
  XXH3_128bits_reset(&hash_of(f));
  f.head_used = 0;
  f.in_line = f.skipping = f.blank_due = f.any_text = false;
  f.first_line = true;
  f.used = 0;
}

void fingerprint_add(Fingerprinter& f, const char* data, std::size_t size) {
  auto* p = reinterpret_cast<const unsigned char*>(data);
  const unsigned char* end = p + size;
  while (p < end) {
    if (!f.in_line) {
      // A line's head: LFs that begin it are the line end of CR LF.
      while (p < end && f.head_used < sizeof f.head && *p != '\r') {
        if (*p == '\n' && f.head_used == 0) {
          ++p;
          continue;
        }
        f.head[f.head_used++] = static_cast<char>(*p++);
      }
      if (p == end) return;
      if (*p == '\r') {
        end_line(f);
        ++p;
        continue;
      }
      decide(f, false);
    }
    if (f.skipping) {
      const void* cr = std::memchr(p, '\r', static_cast<std::size_t>(end - p));
      p = cr ? static_cast<const unsigned char*>(cr) : end;
    } else {
      p = put_text(f, p, end);
    }
    if (p < end) {  // at the CR
      end_line(f);
      ++p;
    }
  }
}

Fingerprint fingerprint_end(Fingerprinter& f) {
  if (f.in_line || f.head_used) end_line(f);
  flush_out(f);
  XXH128_hash_t h = XXH3_128bits_digest(&hash_of(f));
  return Fingerprint{h.high64, h.low64};
}

Fingerprint fingerprint_of(const char* data, std::size_t size) {
  Fingerprinter f;
  fingerprint_start(f);
  fingerprint_add(f, data, size);
  return fingerprint_end(f);
}

std::string origin_text(uint32_t zone, uint32_t net, uint32_t node, uint32_t point) {
  // Appended piece by piece, for the false -Wrestrict of MinGW's g++ 12.
  std::string text = std::to_string(zone);
  text += ':';
  text += std::to_string(net);
  text += '/';
  text += std::to_string(node);
  if (point) {
    text += '.';
    text += std::to_string(point);
  }
  return text;
}

long long flood_now() {
  // Only the tests set it, to make hours pass between two runs.
  const char* now = std::getenv("CHAFFER_STATE_NOW");
  if (now && *now) return std::strtoll(now, nullptr, 10);
  return os::clock_seconds();
}

bool flood_usable(const FloodState& state) { return state.store != nullptr; }

#ifdef CHAFFER_HAVE_SQLITE

namespace {

// "CHAF": what tells our file from another program's SQLite file.
constexpr int kApplicationId = 0x43484146;
constexpr int kSchemaVersion = 1;
// Long enough for 16 runs at once to take their turns at the commit; a
// lock held longer than this is a stuck process, not a busy one.
constexpr int kDefaultWaitMs = 10000;

constexpr const char* kSchema = R"(
CREATE TABLE arrivals(t INTEGER NOT NULL, fp_hi INTEGER NOT NULL, fp_lo INTEGER NOT NULL,
                      origin INTEGER, area INTEGER NOT NULL, dup INTEGER);
CREATE INDEX arrivals_fp ON arrivals(fp_hi, fp_lo, t);
CREATE INDEX arrivals_origin ON arrivals(origin, t) WHERE origin IS NOT NULL;
CREATE INDEX arrivals_origin_area ON arrivals(origin, area, t) WHERE origin IS NOT NULL;
CREATE UNIQUE INDEX arrivals_dup ON arrivals(dup) WHERE dup IS NOT NULL;
CREATE INDEX arrivals_t ON arrivals(t);
CREATE TABLE names(h INTEGER PRIMARY KEY, text TEXT NOT NULL);
CREATE TABLE holds(origin TEXT NOT NULL, rule TEXT NOT NULL, until INTEGER NOT NULL,
                   PRIMARY KEY(origin, rule));
)";

int64_t as_column(uint64_t v) { return static_cast<int64_t>(v); }

uint64_t hash64(std::string_view text) { return XXH3_64bits(text.data(), text.size()); }

struct FingerprintHash {
  std::size_t operator()(const Fingerprint& f) const { return static_cast<std::size_t>(f.low); }
};

// What this run added, in the form the file keeps.
struct Row {
  Fingerprint fingerprint;
  uint64_t origin = 0;  ///< hash of the origin's text; 0 with has_origin false
  bool has_origin = false;
  uint64_t area = 0;
  uint64_t dup = 0;  ///< hash of MSGID and area; has_dup false without a MSGID
  bool has_dup = false;
  long long t = 0;
};

}  // namespace

struct FloodStore {
  sqlite3* db = nullptr;
  std::string shown;
  long long keep = 0;
  bool broken = false;
  bool opening = false;  ///< a failure is kept in error, not said yet
  bool busy = false;     ///< the failure was another connection's lock
  std::string error;
  sqlite3_stmt* copies = nullptr;
  sqlite3_stmt* posts = nullptr;
  sqlite3_stmt* area_posts = nullptr;
  sqlite3_stmt* by_dup = nullptr;
  std::vector<Row> rows;
  std::unordered_map<Fingerprint, uint64_t, FingerprintHash> copies_now;
  std::unordered_map<uint64_t, uint64_t> posts_now, area_posts_now;
  std::unordered_map<uint64_t, Row> dups_now;
  std::unordered_map<uint64_t, std::string> names;
  std::map<std::pair<std::string, std::string>, long long> holds;
  std::vector<FloodHold> new_holds;
  // The last message asked about by its MSGID, as the file has it.
  uint64_t looked_up = 0;
  bool looked_up_valid = false;
  bool found = false;
  Row found_row;

  ~FloodStore() {
    for (sqlite3_stmt* s : {copies, posts, area_posts, by_dup}) sqlite3_finalize(s);
    sqlite3_close(db);
  }
};

namespace {

// The one line a run says about its state file; what follows is counted
// without it.
void give_up(FloodStore& store, const std::string& what) {
  if (store.broken) return;
  store.broken = true;
  store.error = what;
  if (!store.opening) warn(store.shown + ": " + what + "; no count holds in this run");
}

void give_up(FloodStore& store, int rc) {
  give_up(store, store.db ? sqlite3_errmsg(store.db) : sqlite3_errstr(rc));
  store.busy = (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
}

bool exec(FloodStore& store, const char* sql) {
  int rc = sqlite3_exec(store.db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) give_up(store, rc);
  return rc == SQLITE_OK;
}

// A query of one integer; false (said) where it fails.
bool integer(FloodStore& store, const char* sql, long long& value) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(store.db, sql, -1, &s, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      value = sqlite3_column_int64(s, 0);
      rc = SQLITE_OK;
    }
  }
  if (rc != SQLITE_OK && rc != SQLITE_DONE) give_up(store, rc);
  sqlite3_finalize(s);
  return rc == SQLITE_OK || rc == SQLITE_DONE;
}

bool prepare(FloodStore& store, const char* sql, sqlite3_stmt*& s) {
  int rc = sqlite3_prepare_v2(store.db, sql, -1, &s, nullptr);
  if (rc != SQLITE_OK) give_up(store, rc);
  return rc == SQLITE_OK;
}

// Steps a counting query to its one row.
bool count_of(FloodStore& store, sqlite3_stmt* s, uint64_t& count) {
  int rc = sqlite3_step(s);
  bool ok = rc == SQLITE_ROW;
  if (ok) count = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
  sqlite3_reset(s);
  if (!ok) give_up(store, rc);
  return ok;
}

const char* kNotOurs = "not a state file of chaffer";

// The schema, made once by whichever run comes first.
bool make_schema(FloodStore& store) {
  long long tables = 0, id = 0;
  if (!integer(store, "SELECT count(*) FROM sqlite_schema", tables)) return false;
  if (tables > 0) {
    // Another run may have made it since the first look.
    if (!integer(store, "PRAGMA application_id", id)) return false;
    if (id == kApplicationId) return true;
    give_up(store, kNotOurs);
    return false;
  }
  // Persistent in the file: every later connection reads it in WAL mode.
  if (!exec(store, "PRAGMA journal_mode=WAL")) return false;
  if (!exec(store, "BEGIN IMMEDIATE")) return false;
  bool ok = integer(store, "PRAGMA application_id", id) &&
            integer(store, "SELECT count(*) FROM sqlite_schema", tables);
  if (ok && id == 0 && tables == 0) {
    ok = exec(store, kSchema) &&
         exec(store, ("PRAGMA application_id=" + std::to_string(kApplicationId)).c_str()) &&
         exec(store, ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
  } else if (ok && id != kApplicationId) {
    give_up(store, kNotOurs);
    ok = false;
  }
  if (!ok) {
    sqlite3_exec(store.db, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  return exec(store, "COMMIT");
}

int wait_ms() {
  // Only the tests set it, to find a held lock without waiting ten seconds.
  if (const char* ms = std::getenv("CHAFFER_STATE_WAIT_MS"); ms && *ms) return std::atoi(ms);
  return kDefaultWaitMs;
}

bool open_store(FloodStore& store, const std::string& path, long long now, bool look) {
  // A look at a file that is not there yet is a look at an empty one, made
  // in memory: the file is no more made than written.
  os::FileInfo info;
  const bool in_memory = look && !os::stat_name(path.c_str(), info) && errno == ENOENT;
  const int flags = in_memory ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY
                    : look    ? SQLITE_OPEN_READONLY
                              : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(in_memory ? ":memory:" : path.c_str(), &store.db, flags, nullptr);
  if (rc != SQLITE_OK) {
    give_up(store, rc);
    return false;
  }
  sqlite3_busy_timeout(store.db, wait_ms());
  if (!look && sqlite3_db_readonly(store.db, "main") == 1) {
    give_up(store, sqlite3_errstr(SQLITE_READONLY));
    return false;
  }
  long long id = 0, version = 0;
  if (!integer(store, "PRAGMA application_id", id)) return false;
  if (id == 0 && (!look || in_memory) && !make_schema(store)) return false;
  if (!integer(store, "PRAGMA application_id", id) ||
      !integer(store, "PRAGMA user_version", version))
    return false;
  if (id != kApplicationId || version != kSchemaVersion) {
    give_up(store, kNotOurs);
    return false;
  }
  // In WAL mode a power cut loses at most the last commits: counts too low,
  // never mail.
  if (!look && !exec(store, "PRAGMA synchronous=NORMAL")) return false;
  if (!prepare(store, "SELECT count(*) FROM arrivals WHERE fp_hi = ?1 AND fp_lo = ?2 AND t >= ?3",
               store.copies) ||
      !prepare(store, "SELECT count(*) FROM arrivals WHERE origin = ?1 AND t >= ?2", store.posts) ||
      !prepare(store, "SELECT count(*) FROM arrivals WHERE origin = ?1 AND area = ?2 AND t >= ?3",
               store.area_posts) ||
      !prepare(store, "SELECT fp_hi, fp_lo, origin, area, t FROM arrivals WHERE dup = ?1",
               store.by_dup))
    return false;
  sqlite3_stmt* s = nullptr;
  if (!prepare(store, "SELECT origin, rule, until FROM holds WHERE until > ?1", s)) return false;
  sqlite3_bind_int64(s, 1, now);
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    auto text = [&](int column) {
      const unsigned char* t = sqlite3_column_text(s, column);
      return std::string(t ? reinterpret_cast<const char*>(t) : "");
    };
    store.holds[{text(0), text(1)}] = sqlite3_column_int64(s, 2);
  }
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE) {
    give_up(store, rc);
    return false;
  }
  // The run's reads in one transaction: one lock for them all rather than
  // one a query (a system call or two each), and counts from one moment.
  // The commit ends it before it writes.
  return exec(store, "BEGIN");
}

FloodStore* usable(FloodState& state) {
  FloodStore* store = state.store.get();
  return store && !store->broken ? store : nullptr;
}

Row row_of(const Arrival& a, long long now) {
  Row row;
  row.fingerprint = a.fingerprint;
  row.has_origin = !a.origin.empty();
  if (row.has_origin) row.origin = hash64(a.origin);
  row.area = hash64(a.area);
  row.has_dup = !a.msgid.empty();
  if (row.has_dup) {
    std::string key = a.msgid;
    key += '\0';
    key += a.area;
    row.dup = hash64(key);
  }
  row.t = now;
  return row;
}

uint64_t area_key(uint64_t origin, uint64_t area) { return origin * 0x9E3779B97F4A7C15u ^ area; }

// The message's own earlier arrival, in this run or in the file: true with
// it in found.
bool earlier_self(FloodStore& store, const Row& row, Row& found) {
  if (!row.has_dup) return false;
  if (auto it = store.dups_now.find(row.dup); it != store.dups_now.end()) {
    found = it->second;
    return true;
  }
  if (!store.looked_up_valid || store.looked_up != row.dup) {
    sqlite3_bind_int64(store.by_dup, 1, as_column(row.dup));
    int rc = sqlite3_step(store.by_dup);
    store.found = rc == SQLITE_ROW;
    if (store.found) {
      Row& f = store.found_row;
      f.fingerprint = {static_cast<uint64_t>(sqlite3_column_int64(store.by_dup, 0)),
                       static_cast<uint64_t>(sqlite3_column_int64(store.by_dup, 1))};
      f.has_origin = sqlite3_column_type(store.by_dup, 2) != SQLITE_NULL;
      f.origin = static_cast<uint64_t>(sqlite3_column_int64(store.by_dup, 2));
      f.area = static_cast<uint64_t>(sqlite3_column_int64(store.by_dup, 3));
      f.t = sqlite3_column_int64(store.by_dup, 4);
      f.dup = row.dup;
      f.has_dup = true;
    }
    sqlite3_reset(store.by_dup);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      give_up(store, rc);
      return false;
    }
    store.looked_up = row.dup;
    store.looked_up_valid = true;
  }
  if (store.found) found = store.found_row;
  return store.found;
}

}  // namespace

FloodState open_flood_state(const std::string& path, const std::string& shown, long long keep,
                            bool look) {
  FloodState state;
  state.now = flood_now();
  // While runs at once make a new file, one of them switching it to WAL,
  // SQLite answers some of the others "locked" without waiting: those try
  // again, for as long as a lock is waited for.
  const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms());
  for (;;) {
    auto store = std::make_shared<FloodStore>();
    store->shown = shown;
    store->keep = keep;
    store->opening = true;
    if (open_store(*store, path, state.now, look)) {
      store->opening = false;
      state.store = std::move(store);
      return state;
    }
    if (!store->busy || std::chrono::steady_clock::now() >= give_up_at) {
      warn(shown + ": " + store->error + "; no count holds in this run");
      return state;
    }
    store.reset();
    sqlite3_sleep(20);
  }
}

bool flood_copies(FloodState& state, const Arrival& arrival, long long window, uint64_t& count) {
  FloodStore* store = usable(state);
  if (!store) return false;
  const Row row = row_of(arrival, state.now);
  sqlite3_stmt* s = store->copies;
  sqlite3_bind_int64(s, 1, as_column(row.fingerprint.high));
  sqlite3_bind_int64(s, 2, as_column(row.fingerprint.low));
  sqlite3_bind_int64(s, 3, state.now - window);
  uint64_t in_file = 0;
  if (!count_of(*store, s, in_file)) return false;
  auto it = store->copies_now.find(row.fingerprint);
  count = in_file + (it == store->copies_now.end() ? 0 : it->second);
  Row self;
  if (earlier_self(*store, row, self) && self.fingerprint == row.fingerprint &&
      self.t >= state.now - window && count > 0)
    --count;
  return usable(state) != nullptr;
}

bool flood_posts(FloodState& state, const Arrival& arrival, long long window, bool per_area,
                 uint64_t& count) {
  FloodStore* store = usable(state);
  if (!store || arrival.origin.empty()) return false;
  const Row row = row_of(arrival, state.now);
  sqlite3_stmt* s = per_area ? store->area_posts : store->posts;
  int at = 1;
  sqlite3_bind_int64(s, at++, as_column(row.origin));
  if (per_area) sqlite3_bind_int64(s, at++, as_column(row.area));
  sqlite3_bind_int64(s, at, state.now - window);
  uint64_t in_file = 0;
  if (!count_of(*store, s, in_file)) return false;
  const auto& now = per_area ? store->area_posts_now : store->posts_now;
  auto it = now.find(per_area ? area_key(row.origin, row.area) : row.origin);
  count = in_file + (it == now.end() ? 0 : it->second);
  Row self;
  if (earlier_self(*store, row, self) && self.has_origin && self.origin == row.origin &&
      (!per_area || self.area == row.area) && self.t >= state.now - window && count > 0)
    --count;
  return usable(state) != nullptr;
}

long long flood_held_until(const FloodState& state, const std::string& origin,
                           const std::string& rule) {
  const FloodStore* store = state.store.get();
  if (!store || store->broken || origin.empty()) return 0;
  auto it = store->holds.find({origin, rule});
  return it != store->holds.end() && it->second > state.now ? it->second : 0;
}

void flood_hold(FloodState& state, const std::string& origin, const std::string& rule,
                long long until) {
  FloodStore* store = usable(state);
  if (!store || origin.empty()) return;
  long long& held = store->holds[{origin, rule}];
  if (held >= until) return;
  held = until;
  store->new_holds.push_back({origin, rule, until});
}

void flood_arrive(FloodState& state, const Arrival& arrival) {
  FloodStore* store = usable(state);
  if (!store) return;
  Row row = row_of(arrival, state.now);
  Row self;
  if (earlier_self(*store, row, self)) return;
  if (!usable(state)) return;
  store->rows.push_back(row);
  ++store->copies_now[row.fingerprint];
  if (row.has_origin) {
    ++store->posts_now[row.origin];
    ++store->area_posts_now[area_key(row.origin, row.area)];
    store->names.emplace(row.origin, arrival.origin);
  }
  store->names.emplace(row.area, arrival.area);
  if (row.has_dup) store->dups_now.emplace(row.dup, row);
}

void flood_commit(FloodState& state) {
  FloodStore* store = usable(state);
  if (!store) return;
  FloodStore& st = *store;
  if (!exec(st, "COMMIT") || !exec(st, "BEGIN IMMEDIATE")) return;
  sqlite3_stmt* name = nullptr;
  sqlite3_stmt* arrival = nullptr;
  sqlite3_stmt* hold = nullptr;
  bool ok = prepare(st, "INSERT OR IGNORE INTO names(h, text) VALUES(?1, ?2)", name) &&
            prepare(st,
                    "INSERT OR IGNORE INTO arrivals(t, fp_hi, fp_lo, origin, area, dup) "
                    "VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
                    arrival) &&
            prepare(st,
                    "INSERT INTO holds(origin, rule, until) VALUES(?1, ?2, ?3) "
                    "ON CONFLICT(origin, rule) DO UPDATE SET until = max(until, excluded.until)",
                    hold);
  auto done = [&](sqlite3_stmt* s) {
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) give_up(st, rc);
    return rc == SQLITE_DONE;
  };
  for (auto it = st.names.begin(); ok && it != st.names.end(); ++it) {
    sqlite3_bind_int64(name, 1, as_column(it->first));
    sqlite3_bind_text(name, 2, it->second.data(), static_cast<int>(it->second.size()),
                      SQLITE_STATIC);
    ok = done(name);
  }
  for (std::size_t i = 0; ok && i < st.rows.size(); ++i) {
    const Row& r = st.rows[i];
    sqlite3_bind_int64(arrival, 1, r.t);
    sqlite3_bind_int64(arrival, 2, as_column(r.fingerprint.high));
    sqlite3_bind_int64(arrival, 3, as_column(r.fingerprint.low));
    if (r.has_origin)
      sqlite3_bind_int64(arrival, 4, as_column(r.origin));
    else
      sqlite3_bind_null(arrival, 4);
    sqlite3_bind_int64(arrival, 5, as_column(r.area));
    if (r.has_dup)
      sqlite3_bind_int64(arrival, 6, as_column(r.dup));
    else
      sqlite3_bind_null(arrival, 6);
    ok = done(arrival);
  }
  for (std::size_t i = 0; ok && i < st.new_holds.size(); ++i) {
    const FloodHold& h = st.new_holds[i];
    sqlite3_bind_text(hold, 1, h.origin.data(), static_cast<int>(h.origin.size()), SQLITE_STATIC);
    sqlite3_bind_text(hold, 2, h.rule.data(), static_cast<int>(h.rule.size()), SQLITE_STATIC);
    sqlite3_bind_int64(hold, 3, h.until);
    ok = done(hold);
  }
  for (sqlite3_stmt* s : {name, arrival, hold}) sqlite3_finalize(s);
  if (ok) {
    const std::string prune = "DELETE FROM arrivals WHERE t < " +
                              std::to_string(state.now - st.keep) +
                              "; DELETE FROM holds WHERE until <= " + std::to_string(state.now);
    ok = exec(st, prune.c_str());
  }
  if (!ok) {
    sqlite3_exec(st.db, "ROLLBACK", nullptr, nullptr, nullptr);
    return;
  }
  if (!exec(st, "COMMIT")) sqlite3_exec(st.db, "ROLLBACK", nullptr, nullptr, nullptr);
  st.rows.clear();
  st.new_holds.clear();
}

std::vector<FloodHold> flood_holds(const FloodState& state) {
  std::vector<FloodHold> out;
  if (!state.store || state.store->broken) return out;
  for (const auto& [key, until] : state.store->holds)
    if (until > state.now) out.push_back({key.first, key.second, until});
  return out;
}

std::vector<FloodCount> flood_largest(FloodState& state, std::size_t limit) {
  std::vector<FloodCount> out;
  FloodStore* store = usable(state);
  if (!store) return out;
  struct Query {
    const char* kind;
    const char* sql;
  };
  const Query queries[] = {
      {"copies",
       "SELECT printf('%016x%016x', fp_hi, fp_lo), count(*) AS n FROM arrivals "
       "GROUP BY fp_hi, fp_lo ORDER BY n DESC, 1 LIMIT ?1"},
      {"posts",
       "SELECT (SELECT text FROM names WHERE h = origin), count(*) AS n FROM arrivals "
       "WHERE origin IS NOT NULL GROUP BY origin ORDER BY n DESC, 1 LIMIT ?1"},
      {"area posts",
       "SELECT (SELECT text FROM names WHERE h = origin) || ' ' || "
       "(SELECT text FROM names WHERE h = area), count(*) AS n FROM arrivals "
       "WHERE origin IS NOT NULL GROUP BY origin, area ORDER BY n DESC, 1 LIMIT ?1"},
  };
  for (const Query& q : queries) {
    sqlite3_stmt* s = nullptr;
    if (!prepare(*store, q.sql, s)) return out;
    sqlite3_bind_int64(s, 1, static_cast<int64_t>(limit));
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      const unsigned char* key = sqlite3_column_text(s, 0);
      out.push_back({q.kind, key ? reinterpret_cast<const char*>(key) : "",
                     static_cast<uint64_t>(sqlite3_column_int64(s, 1))});
    }
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) {
      give_up(*store, rc);
      return out;
    }
  }
  return out;
}

long flood_release(FloodState& state, const std::string& origin) {
  FloodStore* store = usable(state);
  if (!store) return -1;
  sqlite3_stmt* s = nullptr;
  if (!prepare(*store, "DELETE FROM holds WHERE origin = ?1", s)) return -1;
  sqlite3_bind_text(s, 1, origin.data(), static_cast<int>(origin.size()), SQLITE_STATIC);
  int rc = sqlite3_step(s);
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE) {
    give_up(*store, rc);
    return -1;
  }
  long ended = sqlite3_changes(store->db);
  if (!exec(*store, "COMMIT")) return -1;
  for (auto it = store->holds.begin(); it != store->holds.end();)
    it = it->first.first == origin ? store->holds.erase(it) : std::next(it);
  return ended;
}

bool flood_supported() { return true; }

#else  // no SQLite in this build: the match file's reader refuses a "state" line

struct FloodStore {};

FloodState open_flood_state(const std::string&, const std::string& shown, long long, bool) {
  warn(shown + ": this chaffer was built without SQLite; no count holds in this run");
  return FloodState{nullptr, flood_now()};
}
bool flood_copies(FloodState&, const Arrival&, long long, uint64_t&) { return false; }
bool flood_posts(FloodState&, const Arrival&, long long, bool, uint64_t&) { return false; }
long long flood_held_until(const FloodState&, const std::string&, const std::string&) { return 0; }
void flood_hold(FloodState&, const std::string&, const std::string&, long long) {}
void flood_arrive(FloodState&, const Arrival&) {}
void flood_commit(FloodState&) {}
std::vector<FloodHold> flood_holds(const FloodState&) { return {}; }
std::vector<FloodCount> flood_largest(FloodState&, std::size_t) { return {}; }
long flood_release(FloodState&, const std::string&) { return -1; }
bool flood_supported() { return false; }

#endif
