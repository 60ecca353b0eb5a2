// The many-pattern scan behind PatternSet: Hyperscan's (or Vectorscan's)
// prefilter mode, where one is built in and passes its probe, and the
// compiled database kept between runs in a file of its own.
#include "match/pattern.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "match/pattern_code.h"
#include "os/os.h"

#if defined(CHAFFER_HAVE_HS)
#include <hs/hs.h>

#include "fail/fail.h"
#include "match/prefilter.h"
#endif

#if defined(CHAFFER_HAVE_HS)
namespace {

// The library's calls, from the program itself where it is linked in (the
// x86-64 builds, with Hyperscan), else from libhs.so.5, loaded the first
// time a match file has body patterns: linked in, Vectorscan's shared
// library would cost the dynamic loader's work at the start of every run,
// most of which never look at a body. Where it is not installed, PCRE2 asks
// every pattern, as in a build without it.
struct Library {
  decltype(&hs_compile_multi) compile_multi = nullptr;
  decltype(&hs_free_compile_error) free_compile_error = nullptr;
  decltype(&hs_alloc_scratch) alloc_scratch = nullptr;
  decltype(&hs_free_scratch) free_scratch = nullptr;
  decltype(&hs_free_database) free_database = nullptr;
  decltype(&hs_scan) scan = nullptr;
  decltype(&hs_version) version = nullptr;
  decltype(&hs_valid_platform) valid_platform = nullptr;
  decltype(&hs_populate_platform) populate_platform = nullptr;
  decltype(&hs_serialize_database) serialize = nullptr;
  decltype(&hs_deserialize_database) deserialize = nullptr;
  PatternSetLibrary about;
};

#if !defined(CHAFFER_HS_LINKED)
template <typename F>
bool load(F& f, const char* name) {
  f = reinterpret_cast<F>(os::library_function("libhs.so.5", name));
  return f != nullptr;
}
#endif

constexpr unsigned kPrefilterFlags =
    HS_FLAG_PREFILTER | HS_FLAG_SINGLEMATCH | HS_FLAG_ALLOWEMPTY | HS_FLAG_DOTALL;

int on_probe(unsigned, unsigned long long, unsigned long long, unsigned, void* context) {
  *static_cast<bool*>(context) = true;
  return 0;
}

// Whether this library finds what it must where one has been seen not to:
// Debian's Vectorscan 5.4.9 on a processor with AVX-512 misses every match
// of a pattern that it looks for by one byte (a "$" or a "Y.*Z") past a
// scan's first 64 bytes. A prefilter that misses makes a kill rule fail to
// hold, so such a library is not used at all.
bool finds_past_a_vector(const Library& l) {
  const char* expression = "Y.*Z";
  const unsigned flags = kPrefilterFlags;
  const unsigned id = 0;
  hs_database_t* database = nullptr;
  hs_compile_error_t* error = nullptr;
  if (l.compile_multi(&expression, &flags, &id, 1, HS_MODE_BLOCK, nullptr, &database, &error) !=
      HS_SUCCESS) {
    l.free_compile_error(error);
    return false;
  }
  hs_scratch_t* scratch = nullptr;
  bool found_all = l.alloc_scratch(database, &scratch) == HS_SUCCESS;
  // At every place in and around the first vectors of each width.
  char text[300];
  for (std::size_t at = 0; found_all && at + 2 < sizeof text; ++at) {
    std::memset(text, '.', sizeof text);
    text[at] = 'Y';
    text[at + 2] = 'Z';
    bool found = false;
    found_all =
        l.scan(database, text, sizeof text, 0, scratch, on_probe, &found) == HS_SUCCESS && found;
  }
  if (scratch) l.free_scratch(scratch);
  l.free_database(database);
  return found_all;
}

Library find_library() {
  Library l;
#if defined(CHAFFER_HS_LINKED)
  l.compile_multi = hs_compile_multi;
  l.free_compile_error = hs_free_compile_error;
  l.alloc_scratch = hs_alloc_scratch;
  l.free_scratch = hs_free_scratch;
  l.free_database = hs_free_database;
  l.scan = hs_scan;
  l.version = hs_version;
  l.valid_platform = hs_valid_platform;
  l.populate_platform = hs_populate_platform;
  l.serialize = hs_serialize_database;
  l.deserialize = hs_deserialize_database;
  l.about.linked = true;
  l.about.name = std::string("Hyperscan ") + hs_version();
#else
  const bool found =
      load(l.compile_multi, "hs_compile_multi") &&
      load(l.free_compile_error, "hs_free_compile_error") &&
      load(l.alloc_scratch, "hs_alloc_scratch") && load(l.free_scratch, "hs_free_scratch") &&
      load(l.free_database, "hs_free_database") && load(l.scan, "hs_scan") &&
      load(l.version, "hs_version") && load(l.valid_platform, "hs_valid_platform") &&
      load(l.populate_platform, "hs_populate_platform") &&
      load(l.serialize, "hs_serialize_database") && load(l.deserialize, "hs_deserialize_database");
  if (!found) {
    l.about.state = PatternSetLibrary::State::missing;
    l.about.name = "libhs.so.5";
    l.about.reason = "libhs.so.5 is not installed";
    return l;
  }
  l.about.name = std::string("libhs.so.5 ") + l.version();
#endif
  // hs_version ends in the day the library was built: the version will do.
  if (const std::size_t blank = l.about.name.rfind(' '); blank > l.about.name.find(' '))
    l.about.name.resize(blank);
  if (l.valid_platform() != HS_SUCCESS) {
    l.about.state = PatternSetLibrary::State::refused;
    l.about.reason = l.about.name + " cannot run on this processor";
  } else if (!finds_past_a_vector(l)) {
    l.about.state = PatternSetLibrary::State::refused;
    l.about.reason = l.about.name + " misses matches on this processor";
  } else {
    l.about.state = PatternSetLibrary::State::used;
  }
  return l;
}

const Library& library() {
  static const Library l = find_library();
  return l;
}

bool usable() { return library().about.state == PatternSetLibrary::State::used; }

}  // namespace
#endif

struct PatternSetCode {
  std::vector<uint32_t> unfiltered;  ///< asked every time
#if defined(CHAFFER_HAVE_HS)
  hs_database_t* database = nullptr;
  hs_scratch_t* scratch = nullptr;
  std::vector<uint32_t> ids;  ///< the set's number of each expression in the database
  ~PatternSetCode() {
    if (scratch) library().free_scratch(scratch);
    if (database) library().free_database(database);
  }
#endif
};

PatternSetLibrary pattern_set_library() {
#if defined(CHAFFER_HAVE_HS)
  return library().about;
#else
  PatternSetLibrary none;
  none.reason = "built without Hyperscan or Vectorscan";
  return none;
#endif
}

namespace {

// ---------------------------------------------------------------------------
// The compiled database between runs. Compiling is what a large match file
// costs every run (65,535 body patterns: half a minute), and the database
// depends only on the expressions, the library and the processor. So it is
// kept in a file, named by the caller, under a key made of those three; a
// file whose key differs, or that does not hold exactly what was written,
// is compiled again and written anew. The file may lie in a directory that
// others write (beside a state file in an inbound's tree): it is read
// without following a link, only as a plain file of this process's user
// that no one else may write, and its bytes must match the hash that ends
// it before the library looks at them. A crafted file would need the
// user's own rights to be taken, and then the match file itself is his.
//
//   magic (8) | key (16) | count of ids (4) | ids | count of the refused (4) |
//   refused | size of the database (8) | the library's serialised database |
//   XXH3-128 of everything before (16)
// The integers are the machine's own: the key holds the processor anyway.

constexpr char kMagic[8] = {'c', 'h', 'a', 'f', 'p', 'a', 't', '1'};
constexpr std::size_t kHashSize = 16;
// Far above any database of kMaxMatchRules patterns; a larger file is
// nobody's.
constexpr uint64_t kMaxKeptSize = uint64_t{1} << 31;

void put_hash(std::string& out, const XXH128_hash_t& h) {
  unsigned char bytes[kHashSize];
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<unsigned char>(h.high64 >> (56 - 8 * i));
    bytes[8 + i] = static_cast<unsigned char>(h.low64 >> (56 - 8 * i));
  }
  out.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

template <typename T>
void put(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

template <typename T>
bool take(const std::string& in, std::size_t& at, T& value) {
  if (in.size() - at < sizeof value) return false;
  std::memcpy(&value, in.data() + at, sizeof value);
  at += sizeof value;
  return true;
}

bool read_whole(const std::string& path, std::string& bytes) {
  os::Handle h = os::open_read_nofollow(path.c_str());
  if (h == os::kNoHandle) return false;
  os::FileInfo info{};
  const bool trusted = os::stat_handle(h, info) && info.regular && info.owner == os::user_id() &&
                       (info.mode & 022) == 0 && info.size <= kMaxKeptSize &&
                       info.size >= sizeof kMagic + 2 * kHashSize;
  bool whole = false;
  if (trusted) {
    bytes.resize(static_cast<std::size_t>(info.size));
    std::size_t got = 0;
    long n = 1;
    while (got < bytes.size() && (n = os::read(h, bytes.data() + got, bytes.size() - got)) > 0)
      got += static_cast<std::size_t>(n);
    char more;
    whole = got == bytes.size() && n >= 0 && os::read(h, &more, 1) == 0;
  }
  os::close(h);
  return whole;
}

}  // namespace

bool read_kept_pattern_set(const std::string& path, const std::string& key, KeptPatternSet& kept) {
  std::string bytes;
  if (!read_whole(path, bytes)) return false;
  const std::size_t body = bytes.size() - kHashSize;
  std::string hash;
  put_hash(hash, XXH3_128bits(bytes.data(), body));
  if (std::memcmp(hash.data(), bytes.data() + body, kHashSize) != 0) return false;
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return false;
  if (bytes.compare(sizeof kMagic, kHashSize, key) != 0) return false;
  std::size_t at = sizeof kMagic + kHashSize;
  bytes.resize(body);
  for (std::vector<uint32_t>* list : {&kept.ids, &kept.refused}) {
    uint32_t count = 0;
    if (!take(bytes, at, count) || (bytes.size() - at) / sizeof(uint32_t) < count) return false;
    list->resize(count);
    for (uint32_t& id : *list) take(bytes, at, id);
  }
  uint64_t size = 0;
  if (!take(bytes, at, size) || size != bytes.size() - at) return false;
  // Moved down in place, not copied: the database is most of the file,
  // tens of megabytes for a large match file.
  bytes.erase(0, at);
  kept.database = std::move(bytes);
  return true;
}

bool write_kept_pattern_set(const std::string& path, const std::string& key,
                            const KeptPatternSet& kept) {
  std::string bytes(kMagic, sizeof kMagic);
  bytes += key;
  for (const std::vector<uint32_t>* list : {&kept.ids, &kept.refused}) {
    put(bytes, static_cast<uint32_t>(list->size()));
    for (uint32_t id : *list) put(bytes, id);
  }
  put(bytes, static_cast<uint64_t>(kept.database.size()));
  bytes += kept.database;
  put_hash(bytes, XXH3_128bits(bytes.data(), bytes.size()));
  // Under a name of its own, then in the file's place in one step: another
  // run reads the old file or the new one, never half of one. No sync: what
  // a power cut leaves fails the hash, and is compiled again.
  std::random_device random;
  char tail[32];
  std::snprintf(tail, sizeof tail, ".%08x%08x.new", random(), random());
  const std::string temp = path + tail;
  os::Handle h = os::create_new(temp.c_str(), 0600);
  if (h == os::kNoHandle) return false;
  bool written = os::write_all(h, bytes.data(), bytes.size());
  written = os::close(h) && written;
  if (written && os::move_replace(temp.c_str(), path.c_str())) return true;
  os::remove(temp.c_str());
  return false;
}

#if defined(CHAFFER_HAVE_HS)
namespace {

// What the database is compiled from: the expressions that the library is
// given, in the order of their numbers in it.
struct Compiling {
  std::vector<uint32_t> ids;  ///< the set's number of each
  std::vector<std::string> sources;
  std::vector<unsigned> flags;
};

// The library's version and the processor it tuned for, and every
// expression with its flags and number, each with its length: two sets
// whose key is the same would compile to the same database.
std::string key_of(const Compiling& c) {
  const Library& l = library();
  std::string text(kMagic, sizeof kMagic);
  const char* version = l.version();
  put(text, static_cast<uint64_t>(std::strlen(version)));
  text += version;
  hs_platform_info_t platform{};
  if (l.populate_platform(&platform) == HS_SUCCESS) {
    put(text, platform.tune);
    put(text, platform.cpu_features);
  }
  put(text, static_cast<uint64_t>(c.ids.size()));
  for (std::size_t k = 0; k < c.ids.size(); ++k) {
    put(text, c.ids[k]);
    put(text, c.flags[k]);
    put(text, static_cast<uint64_t>(c.sources[k].size()));
    text += c.sources[k];
  }
  std::string key;
  put_hash(key, XXH3_128bits(text.data(), text.size()));
  return key;
}

}  // namespace
#endif

#if defined(CHAFFER_HAVE_HS)
namespace {

// A database from the file where it holds what compiling c would make.
bool take_kept(const std::string& path, const std::string& key, const Compiling& c,
               PatternSetCode& set) {
  const Library& l = library();
  KeptPatternSet kept;
  if (!read_kept_pattern_set(path, key, kept)) return false;
  // Each expression given is in the database or refused, once: the hash
  // says these are the bytes written, and this that they fit this set.
  std::vector<uint32_t> given = c.ids;
  std::vector<uint32_t> listed = kept.ids;
  listed.insert(listed.end(), kept.refused.begin(), kept.refused.end());
  std::sort(given.begin(), given.end());
  std::sort(listed.begin(), listed.end());
  if (given != listed || kept.ids.empty()) return false;
  hs_database_t* database = nullptr;
  if (l.deserialize(kept.database.data(), kept.database.size(), &database) != HS_SUCCESS)
    return false;
  if (l.alloc_scratch(database, &set.scratch) != HS_SUCCESS) {
    l.free_database(database);
    return false;
  }
  set.database = database;
  set.ids = std::move(kept.ids);
  set.unfiltered.insert(set.unfiltered.end(), kept.refused.begin(), kept.refused.end());
  return true;
}

// Compiles c into set; an expression that the library refuses even as a
// prefilter goes to the unfiltered ones (refused), and the rest are
// compiled again.
void compile(Compiling c, PatternSetCode& set, std::vector<uint32_t>& refused) {
  const Library& l = library();
  std::vector<uint32_t> ids = c.ids;
  std::vector<std::size_t> at(ids.size());
  for (std::size_t k = 0; k < at.size(); ++k) at[k] = k;
  while (!ids.empty()) {
    std::vector<const char*> expressions;
    std::vector<unsigned> flags;
    std::vector<unsigned> numbers;
    for (std::size_t k = 0; k < ids.size(); ++k) {
      expressions.push_back(c.sources[at[k]].c_str());
      flags.push_back(c.flags[at[k]]);
      numbers.push_back(static_cast<unsigned>(k));
    }
    hs_compile_error_t* error = nullptr;
    hs_database_t* database = nullptr;
    if (l.compile_multi(expressions.data(), flags.data(), numbers.data(),
                        static_cast<unsigned>(expressions.size()), HS_MODE_BLOCK, nullptr,
                        &database, &error) == HS_SUCCESS) {
      if (l.alloc_scratch(database, &set.scratch) == HS_SUCCESS) {
        set.database = database;
        set.ids = std::move(ids);
      } else {
        l.free_database(database);
        set.unfiltered.insert(set.unfiltered.end(), ids.begin(), ids.end());
      }
      return;
    }
    int which = error ? error->expression : -1;
    l.free_compile_error(error);
    if (which < 0 || static_cast<std::size_t>(which) >= ids.size()) {
      set.unfiltered.insert(set.unfiltered.end(), ids.begin(), ids.end());
      return;
    }
    const auto k = static_cast<std::size_t>(which);
    set.unfiltered.push_back(ids[k]);
    refused.push_back(ids[k]);
    ids.erase(ids.begin() + which);
    at.erase(at.begin() + which);
  }
}

// Below these a set compiles in milliseconds, and a file for it would cost
// more than it saves (and litter the directory of every small match file).
constexpr std::size_t kKeepFromPatterns = 64;
constexpr std::size_t kKeepFromBytes = 64 * 1024;

bool worth_keeping(const Compiling& c) {
  if (c.ids.size() >= kKeepFromPatterns) return true;
  std::size_t bytes = 0;
  for (const std::string& s : c.sources) bytes += s.size();
  return bytes >= kKeepFromBytes;
}

}  // namespace
#endif

PatternSet make_pattern_set(const std::vector<Pattern>& patterns, const std::string& keep_in) {
  auto set = std::make_shared<PatternSetCode>();
#if defined(CHAFFER_HAVE_HS)
  // Without a body pattern the library is not loaded at all: the loader's
  // work for it (and the C++ library it brings) is most of a small
  // packet's run.
  if (patterns.empty()) return PatternSet{std::move(set)};
  if (!usable()) {
    // Once a run, from the thread that reads the match file: the sysop
    // should know why a large packet takes many times as long.
    static bool told = false;
    if (library().about.state == PatternSetLibrary::State::refused && !told) {
      told = true;
      warn(library().about.reason +
           "; body patterns are searched one by one without it (with 100 of them, a large "
           "packet takes some 50 times as long)");
    }
    for (std::size_t i = 0; i < patterns.size(); ++i)
      set->unfiltered.push_back(static_cast<uint32_t>(i));
    return PatternSet{std::move(set)};
  }
  Compiling c;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    // One that the prefilter does not rewrite (a NUL byte among others: the
    // library would cut the expression short there) is asked every time.
    std::optional<std::string> scan = prefilter_source(patterns[i].code->source);
    if (!scan) {
      set->unfiltered.push_back(static_cast<uint32_t>(i));
      continue;
    }
    c.ids.push_back(static_cast<uint32_t>(i));
    c.sources.push_back(std::move(*scan));
    c.flags.push_back(kPrefilterFlags | (patterns[i].code->caseless ? HS_FLAG_CASELESS : 0u));
  }
  if (c.ids.empty()) return PatternSet{std::move(set)};
  const bool keep = !keep_in.empty() && worth_keeping(c);
  const std::string key = keep ? key_of(c) : std::string();
  if (keep && take_kept(keep_in, key, c, *set)) return PatternSet{std::move(set)};
  std::vector<uint32_t> refused;
  compile(std::move(c), *set, refused);
  if (keep && set->database) {
    char* bytes = nullptr;
    std::size_t size = 0;
    if (library().serialize(set->database, &bytes, &size) == HS_SUCCESS) {
      // A file that cannot be written costs the next run its compiling,
      // and nothing else.
      write_kept_pattern_set(keep_in, key, {set->ids, refused, std::string(bytes, size)});
      std::free(bytes);
    }
  }
#else
  (void)keep_in;
  for (std::size_t i = 0; i < patterns.size(); ++i)
    set->unfiltered.push_back(static_cast<uint32_t>(i));
#endif
  return PatternSet{std::move(set)};
}

PatternSet make_pattern_set(const std::vector<Pattern>& patterns) {
  return make_pattern_set(patterns, std::string());
}

#if defined(CHAFFER_HAVE_HS)
namespace {

struct Found {
  const PatternSetCode* set;
  std::vector<uint32_t>* maybe;
  bool strange = false;  ///< a number the database should not have
};

int on_found(unsigned id, unsigned long long, unsigned long long, unsigned, void* context) {
  auto* found = static_cast<Found*>(context);
  if (id >= found->set->ids.size()) {
    found->strange = true;
    return 1;
  }
  found->maybe->push_back(found->set->ids[id]);
  return 0;
}

}  // namespace
#endif

void patterns_that_may_match(const PatternSet& set, const char* text, std::size_t size,
                             std::vector<uint32_t>& maybe) {
  const PatternSetCode& code = *set.code;
  maybe.insert(maybe.end(), code.unfiltered.begin(), code.unfiltered.end());
#if defined(CHAFFER_HAVE_HS)
  if (!code.database) return;
  static const char empty = 0;
  Found found{&code, &maybe};
  // A text too long for one scan, or a scan that fails, makes every
  // pattern one that may match: the answer may be too long, never short.
  if (size > UINT32_MAX ||
      library().scan(code.database, text ? text : &empty, static_cast<unsigned>(size), 0,
                     code.scratch, on_found, &found) != HS_SUCCESS ||
      found.strange)
    maybe.insert(maybe.end(), code.ids.begin(), code.ids.end());
#else
  (void)text;
  (void)size;
#endif
}
