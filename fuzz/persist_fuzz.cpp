// Fuzzes the durability of a collection directory on the in-memory file
// system: a history of logged writes, checkpoints under changing segment
// counts, injected I/O faults, process deaths and machine crashes, driven by
// the input bytes. After every crash the directory must load, to exactly
// the acknowledged documents, or to those plus the one write whose append
// failed in a way that may have left it on disk; its index maps must follow
// its documents, and every document whose vector is not one its id had when
// the loaded schema's vector index was built must count as changed since
// that build. A load without a crash gives the acknowledged documents.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/collection.h"
#include "engine/persistence/checkpoint.h"
#include "engine/persistence/load.h"
#include "engine/persistence/wal.h"
#include "fuzz_util.h"
#include "testing/mem_fs.h"

namespace {

using namespace tarn_core;
using namespace tarn_core::engine;
using namespace tarn_core::engine::persistence;
using model::Doc;
using model::JsonValue;
using Op = MemFs::Op;

const std::string DIR = "/c";

struct Bytes {
  const uint8_t* p;
  size_t n;
  uint8_t next() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  bool done() const { return n == 0; }
};

// The graph index parameters of "v" at build number `build`.
JsonValue index_param(int64_t build) {
  return JsonValue{{"type", 1}, {"built", true}, {"build", build}};
}

model::CollectionSchema schema() {
  model::CollectionSchema s;
  s.name = "c";
  s.fields.push_back({"color", DataType::String, true, JsonValue{{"type", 10}, {"built", true}}});
  s.fields.push_back({"text", DataType::String, true,
                      JsonValue{{"type", 11}, {"built", true}, {"tokenizer_name", "whitespace"}}});
  s.vectors.push_back({"v", DataType::VectorFp32, 2, index_param(0)});
  return s;
}

// The texts of the string fields; "" has no words.
const char* const WORDS[] = {"red", "blue", "red blue", "", "x y"};

Doc make(Bytes& in) {
  static const char* const IDS[] = {"a", "b", "c", "ab", "", "d"};
  Doc d;
  d.id = IDS[in.next() % 6];
  const uint8_t shape = in.next();
  if (shape & 1) d.fields.emplace("color", WORDS[(shape >> 1) % 5]);
  if (shape & 8) d.fields.emplace("text", WORDS[(shape >> 4) % 5]);
  if (shape & 64) d.vectors.emplace("v", model::Dense{static_cast<float>(shape) / 3, 1.5f});
  if (shape & 128) d.score = shape / 7.0;
  return d;
}

WalRecord make_record(Bytes& in) {
  const uint8_t kind = in.next();
  const size_t count = kind / 4 % 3 + 1;
  std::vector<Doc> docs;
  std::vector<std::string> ids;
  for (size_t i = 0; i < count; ++i) {
    docs.push_back(make(in));
    ids.push_back(docs.back().id);
  }
  switch (kind % 4) {
    case 0:
      return WalRecord::insert(std::move(docs));
    case 1:
      return WalRecord::upsert(std::move(docs));
    case 2:
      return WalRecord::update(std::move(docs));
    default:
      return WalRecord::remove(std::move(ids));
  }
}

WalRecord copy(const WalRecord& r) {
  WalRecord out;
  out.op = r.op;
  out.docs = r.docs;
  out.ids = r.ids;
  return out;
}

std::vector<std::string> texts(const Collection& c) {
  std::vector<std::string> out;
  for (const auto& d : c.docs()) out.push_back(tarn_fuzz::canonical(d));
  std::sort(out.begin(), out.end());
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

// Whether an append that failed with `message` may have left its line in
// the segment: only a failed write or sync can; the other failures come
// before anything is written, and a refusal (of a segment whose tail is
// unknown, or of a log held by a failed checkpoint) writes nothing.
bool may_have_written(const std::string& message) {
  if (message.starts_with("fsync") || message.starts_with("fdatasync")) return true;
  return message.starts_with("append wal segment failed") &&
         message.find("an earlier sync of this segment failed") == std::string::npos &&
         message.find("a checkpoint must complete first") == std::string::npos;
}

// The index maps describe the documents: those of a loaded collection, and
// those of the running one after every write.
void check_maps(const Collection& c) {
  for (const auto& entry : c.inverted_indexes()) {
    const std::string& field = entry.first;  // named: lambdas below capture it
    const InvertedIndex& index = entry.second;
    const InvertedIndex rebuilt = InvertedIndex::build(c.store(), field, index.range_enabled());
    auto sorted = [](std::span<const uint32_t> numbers) {
      std::vector<uint32_t> out(numbers.begin(), numbers.end());
      std::sort(out.begin(), out.end());
      return out;
    };
    // A key may stay without documents; every other list is the rebuilt one.
    index.for_each_key([&](std::string_view key, std::span<const uint32_t> numbers) {
      FUZZ_CHECK(sorted(numbers) == sorted(rebuilt.lookup_key(key)),
                 field + " " + std::string(key));
    });
    rebuilt.for_each_key([&](std::string_view key, std::span<const uint32_t>) {
      FUZZ_CHECK(index.has_key(key), field + " " + std::string(key));
    });
  }
  // A full-text map counts every document whose field is a string, once,
  // whatever other documents share its id and whether the text has words;
  // its mean length is that of those texts, and each word leads to the ids
  // of the documents holding it. (A removal that takes too much or too
  // little from a shared id breaks one of these.)
  for (const auto& [field, index] : c.fts_indexes()) {
    uint64_t texts = 0;
    uint64_t words = 0;
    std::map<std::string, std::set<std::string>> holders;  // word -> ids
    for (const auto& d : c.docs()) {
      const JsonValue* v = d.field(field);
      if (!v || !v->is_string()) continue;
      ++texts;
      std::istringstream text(v->get<std::string>());
      for (std::string word; text >> word; ++words) holders[word].insert(d.id);
    }
    FUZZ_CHECK(index.doc_count() == texts, field);
    const double mean = texts == 0 ? 0.0 : static_cast<double>(words) / static_cast<double>(texts);
    // The mean is kept as a float, updated one document at a time.
    FUZZ_CHECK(std::fabs(index.avg_doc_len() - mean) <= 1e-4 * std::max(1.0, mean),
               field + " mean " + std::to_string(index.avg_doc_len()) + " of " +
                   std::to_string(words) + " words in " + std::to_string(texts) + " texts");
    for (const char* const text : WORDS) {
      std::istringstream words_of(text);
      for (std::string word; words_of >> word;) {
        const std::set<std::string>& held = holders[word];
        const std::vector<std::string> expected(held.begin(), held.end());
        FUZZ_CHECK(index.posting_candidates({&word, 1}, false) == expected, field + " " + word);
      }
    }
  }
}

// The vectors "v" of each id at each build, by build number (build 0 is
// the empty collection's).
using Builds = std::map<int64_t, std::map<std::string, std::vector<model::StoredVector>>>;

void record_build(Builds& builds, int64_t build, const Collection& c) {
  auto& vectors = builds[build];
  for (const auto& d : c.docs()) {
    if (const model::StoredVector* v = d.vector("v")) vectors[d.id].push_back(*v);
  }
}

// A loaded document whose vector "v" is none its id had at the build of the
// loaded index counts as changed since that build: the index holds it with
// another vector or not at all, and only an exact score finds it.
void check_changed(const Collection& c, const Builds& builds) {
  const int64_t build = c.schema().vectors[0].index_param->at("build").get<int64_t>();
  const auto& at_build = builds.at(build);
  const DocStore& store = c.store();
  for (size_t pos = 0; pos < store.size(); ++pos) {
    const Doc& d = store.at(pos);
    const model::StoredVector* v = d.vector("v");
    if (v == nullptr) continue;
    auto it = at_build.find(d.id);
    const bool held = it != at_build.end() &&
                      std::find(it->second.begin(), it->second.end(), *v) != it->second.end();
    FUZZ_CHECK(held || store.vector_stamp(pos) > store.index_built_at("v"),
               "build " + std::to_string(build) + ": " + tarn_fuzz::canonical(d));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in{data, size};
  MemFs fs;
  Collection c(schema());
  c.rebuild_in_memory_indexes();
  WalWriter wal;  // the log writer of the running process
  if (!checkpoint(fs, c.state(), c.segment_num, DIR, &wal)) return 0;
  Builds builds;
  record_build(builds, 0, c);
  int64_t last_build = 0;
  // Appends that failed since the last success: their lines may be on disk.
  std::vector<WalRecord> failed;
  int steps = 0;
  static const bool TRACE = std::getenv("PERSIST_TRACE") != nullptr;
  const auto trace = [&](const std::string& line) {
    if (TRACE) std::fprintf(stderr, "%s\n", line.c_str());
  };
  while (!in.done() && ++steps < 64) {
    const uint8_t op = in.next();
    switch (op % 8) {
      case 0:
      case 1:
      case 2: {
        WalRecord record = make_record(in);
        const std::string line = wal_record_to_json(record);
        auto appended = wal.append(fs, DIR, record, op & 8);
        trace("append " + line + " -> " + (appended ? "ok" : appended.error().message()));
        if (appended) {
          c.apply_wal_record(std::move(record));
          check_maps(c);
          failed.clear();
        } else if (may_have_written(appended.error().message()) && failed.size() < 8) {
          failed.push_back(std::move(record));
        }
        break;
      }
      case 3: {
        const uint8_t b = in.next();
        c.segment_num = b % 5;
        // The index of "v" built again first (a schema change): the
        // documents changed since the last build are held by it now.
        if (b & 0x80) {
          FUZZ_CHECK(c.store_index_param("v", index_param(++last_build)), "build");
          record_build(builds, last_build, c);
          trace("build " + std::to_string(last_build));
        }
        auto r = checkpoint(fs, c.state(), c.segment_num, DIR, &wal);
        trace("checkpoint " + std::to_string(c.segment_num) + " -> " +
              (r ? "ok" : r.error().message()));
        if (r) failed.clear();
        break;
      }
      case 4: {
        static const Op OPS[] = {Op::kOpen,   Op::kWrite,  Op::kRead,    Op::kSync, Op::kTruncate,
                                 Op::kRename, Op::kRemove, Op::kSyncDir, Op::kList};
        const uint8_t b = in.next();
        const uint8_t partial = in.next() % 40;
        trace("fail op " + std::to_string(b % 9) + " nth " + std::to_string(b / 9 % 4 + 1) +
              " partial " + std::to_string(partial));
        fs.fail_nth(OPS[b % 9], b / 9 % 4 + 1, 5, partial);
        break;
      }
      case 5: {
        const int n = in.next() % 24;
        trace("stop after " + std::to_string(n));
        fs.stop_after(n);
        break;
      }
      case 6:
      case 7: {
        const bool machine = op % 8 == 6;
        trace(machine ? "crash" : "restart");
        if (machine) {
          fs.crash();
        } else {
          fs.restart();
        }
        wal.reset();  // the next process starts with a writer of its own
        auto loaded = Collection::load_from_path(DIR, fs);
        FUZZ_CHECK(loaded, loaded ? "" : loaded.error().message());
        const auto got = texts(*loaded);
        // Any of the failed appends, in order, may have reached the log.
        bool ok = false;
        for (uint32_t subset = 0; subset < (1u << failed.size()) && !ok; ++subset) {
          Collection with(schema(), c.docs(), {}, {});
          for (size_t i = 0; i < failed.size(); ++i) {
            if (subset >> i & 1) with.apply_wal_record(copy(failed[i]));
          }
          ok = got == texts(with);
        }
        FUZZ_CHECK(ok, "loaded:\n" + joined(got) + "acknowledged:\n" + joined(texts(c)));
        check_maps(*loaded);
        check_changed(*loaded, builds);
        c = std::move(loaded).value();
        failed.clear();
        break;
      }
    }
  }
  return 0;
}
