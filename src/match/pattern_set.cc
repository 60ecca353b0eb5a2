// The many-pattern scan behind PatternSet: Vectorscan's prefilter mode,
// where it is built in and passes its probe.
#include "match/pattern.h"

#include <cstdint>
#include <cstring>

#include "match/pattern_code.h"

#if defined(CHAFFER_HAVE_VECTORSCAN)
#include <hs/hs.h>

#include "match/prefilter.h"
#include "os/os.h"
#endif

#if defined(CHAFFER_HAVE_VECTORSCAN)
namespace {

// Vectorscan is loaded the first time a match file has body patterns:
// linked in, its compiler's static constructors cost the start of every
// run, most of which never look at a body. Where it is not installed,
// PCRE2 asks every pattern, as in a build without it.
struct Vectorscan {
  decltype(&hs_compile_multi) compile_multi = nullptr;
  decltype(&hs_free_compile_error) free_compile_error = nullptr;
  decltype(&hs_alloc_scratch) alloc_scratch = nullptr;
  decltype(&hs_free_scratch) free_scratch = nullptr;
  decltype(&hs_free_database) free_database = nullptr;
  decltype(&hs_scan) scan = nullptr;
  bool loaded = false;
};

template <typename F>
bool load(F& f, const char* name) {
  f = reinterpret_cast<F>(os::library_function("libhs.so.5", name));
  return f != nullptr;
}

constexpr unsigned kPrefilterFlags =
    HS_FLAG_PREFILTER | HS_FLAG_SINGLEMATCH | HS_FLAG_ALLOWEMPTY | HS_FLAG_DOTALL;

int on_probe(unsigned, unsigned long long, unsigned long long, unsigned, void* context) {
  *static_cast<bool*>(context) = true;
  return 0;
}

// Whether this Vectorscan finds what it must where it has been seen not
// to: Debian's 5.4.9 on a processor with AVX-512 misses every match of a
// pattern that it looks for by one byte (a "$" or a "Y.*Z") past a scan's
// first 64 bytes. A prefilter that misses makes a kill rule fail to hold,
// so such a library is not used at all.
bool finds_past_a_vector(const Vectorscan& v) {
  const char* expression = "Y.*Z";
  const unsigned flags = kPrefilterFlags;
  const unsigned id = 0;
  hs_database_t* database = nullptr;
  hs_compile_error_t* error = nullptr;
  if (v.compile_multi(&expression, &flags, &id, 1, HS_MODE_BLOCK, nullptr, &database, &error) !=
      HS_SUCCESS) {
    v.free_compile_error(error);
    return false;
  }
  hs_scratch_t* scratch = nullptr;
  bool found_all = v.alloc_scratch(database, &scratch) == HS_SUCCESS;
  // At every place in and around the first vectors of each width.
  char text[300];
  for (std::size_t at = 0; found_all && at + 2 < sizeof text; ++at) {
    std::memset(text, '.', sizeof text);
    text[at] = 'Y';
    text[at + 2] = 'Z';
    bool found = false;
    found_all =
        v.scan(database, text, sizeof text, 0, scratch, on_probe, &found) == HS_SUCCESS && found;
  }
  if (scratch) v.free_scratch(scratch);
  v.free_database(database);
  return found_all;
}

const Vectorscan& vectorscan() {
  static const Vectorscan vs = [] {
    Vectorscan v;
    v.loaded = load(v.compile_multi, "hs_compile_multi") &&
               load(v.free_compile_error, "hs_free_compile_error") &&
               load(v.alloc_scratch, "hs_alloc_scratch") &&
               load(v.free_scratch, "hs_free_scratch") &&
               load(v.free_database, "hs_free_database") && load(v.scan, "hs_scan");
    v.loaded = v.loaded && finds_past_a_vector(v);
    return v;
  }();
  return vs;
}

}  // namespace
#endif

struct PatternSetCode {
  std::vector<uint32_t> unfiltered;  ///< asked every time
#if defined(CHAFFER_HAVE_VECTORSCAN)
  hs_database_t* database = nullptr;
  hs_scratch_t* scratch = nullptr;
  std::vector<uint32_t> ids;  ///< the set's number of each expression in the database
  ~PatternSetCode() {
    if (scratch) vectorscan().free_scratch(scratch);
    if (database) vectorscan().free_database(database);
  }
#endif
};

PatternSet make_pattern_set(const std::vector<Pattern>& patterns) {
  auto set = std::make_shared<PatternSetCode>();
#if defined(CHAFFER_HAVE_VECTORSCAN)
  // Without a body pattern Vectorscan is not loaded at all: the loader's
  // work for it (and the C++ library it brings) is most of a small
  // packet's run.
  if (patterns.empty()) return PatternSet{std::move(set)};
  const Vectorscan& vs = vectorscan();
  std::vector<uint32_t> ids;
  std::vector<std::string> sources;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    // Vectorscan takes an expression up to its first NUL: one with a NUL
    // byte in it would be cut short there, and its prefilter could miss.
    if (patterns[i].code->source.find('\0') != std::string::npos) {
      set->unfiltered.push_back(static_cast<uint32_t>(i));
      sources.emplace_back();
      continue;
    }
    ids.push_back(static_cast<uint32_t>(i));
    sources.push_back(prefilter_source(patterns[i].code->source));
  }
  // An expression that Vectorscan refuses even as a prefilter goes to the
  // unfiltered ones, and the rest are compiled again.
  if (!vs.loaded) {
    set->unfiltered.insert(set->unfiltered.end(), ids.begin(), ids.end());
    ids.clear();
  }
  while (!ids.empty()) {
    std::vector<const char*> expressions;
    std::vector<unsigned> flags;
    std::vector<unsigned> numbers;
    for (std::size_t k = 0; k < ids.size(); ++k) {
      const PatternCode& code = *patterns[ids[k]].code;
      expressions.push_back(sources[ids[k]].c_str());
      flags.push_back(kPrefilterFlags | (code.caseless ? HS_FLAG_CASELESS : 0u));
      numbers.push_back(static_cast<unsigned>(k));
    }
    hs_compile_error_t* error = nullptr;
    hs_database_t* database = nullptr;
    if (vs.compile_multi(expressions.data(), flags.data(), numbers.data(),
                         static_cast<unsigned>(expressions.size()), HS_MODE_BLOCK, nullptr,
                         &database, &error) == HS_SUCCESS) {
      if (vs.alloc_scratch(database, &set->scratch) == HS_SUCCESS) {
        set->database = database;
        set->ids = std::move(ids);
      } else {
        vs.free_database(database);
        set->unfiltered.insert(set->unfiltered.end(), ids.begin(), ids.end());
      }
      break;
    }
    int which = error ? error->expression : -1;
    vs.free_compile_error(error);
    if (which < 0 || static_cast<std::size_t>(which) >= ids.size()) {
      set->unfiltered.insert(set->unfiltered.end(), ids.begin(), ids.end());
      break;
    }
    set->unfiltered.push_back(ids[static_cast<std::size_t>(which)]);
    ids.erase(ids.begin() + which);
  }
#else
  for (std::size_t i = 0; i < patterns.size(); ++i)
    set->unfiltered.push_back(static_cast<uint32_t>(i));
#endif
  return PatternSet{std::move(set)};
}

#if defined(CHAFFER_HAVE_VECTORSCAN)
namespace {

struct Found {
  const PatternSetCode* set;
  std::vector<uint32_t>* maybe;
};

int on_found(unsigned id, unsigned long long, unsigned long long, unsigned, void* context) {
  auto* found = static_cast<Found*>(context);
  found->maybe->push_back(found->set->ids[id]);
  return 0;
}

}  // namespace
#endif

void patterns_that_may_match(const PatternSet& set, const char* text, std::size_t size,
                             std::vector<uint32_t>& maybe) {
  const PatternSetCode& code = *set.code;
  maybe.insert(maybe.end(), code.unfiltered.begin(), code.unfiltered.end());
#if defined(CHAFFER_HAVE_VECTORSCAN)
  if (!code.database) return;
  static const char empty = 0;
  Found found{&code, &maybe};
  // A text too long for one scan, or a scan that fails, makes every
  // pattern one that may match: the answer may be too long, never short.
  if (size > UINT32_MAX ||
      vectorscan().scan(code.database, text ? text : &empty, static_cast<unsigned>(size), 0,
                        code.scratch, on_found, &found) != HS_SUCCESS)
    maybe.insert(maybe.end(), code.ids.begin(), code.ids.end());
#else
  (void)text;
  (void)size;
#endif
}
