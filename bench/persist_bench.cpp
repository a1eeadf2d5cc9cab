// Persistence throughput: checkpoint and load of a collection of documents
// with 128-float vectors, a plain read of the same files beside them, and
// log appends per second with data-only sync.
//
// Run: build/bench/bench/persist_bench [--benchmark_filter=...]
//   --docs=N (default 1000000) sets the collection size; files go under
//   $TMPDIR (default /tmp) and are removed at the end.
// Reports MB/s of documents-file bytes for checkpoint and load, beside a
// plain synced write and a plain read of the same number of bytes, and
// appends/s for the log (arg 0: data-only sync, 1: full sync).
// Memory: Checkpoint reports "held_mb", the resident bytes that building and
// holding the collection added, and Load "load_rss_mb", what the first load
// added while its result is held, and "peak_rss_mb", the process's peak.
// Small collections (CheckpointSmall, args: documents, segment count), where
// the syncs decide a checkpoint's time: each checkpoint's file syncs
// ("file_syncs") and directory syncs ("dir_syncs"), beside the peer
// PlainReplaceSmall, one crash-safe replacement of a file as large as the
// documents file (write, fsync, rename, directory fsync).
// OpenInChild: the collection opened by a fresh process (this binary run
// with --open-child=DIR), which reports what the open added to its resident
// set: at its peak ("open_peak_mb", from VmHWM) and once open
// ("steady_mb"); per document "steady_bytes_per_doc" beside
// "vector_bytes_per_doc" (the floats) and "payload_bytes_per_doc" (floats,
// id and field values), and "open_ms" beside BM_PlainRead of the files.
// OpenBesidePlainRead and CheckpointBesidePlainWrite: the goals as ratios,
// each iteration running the operation right beside its plain peer on the
// same bytes ("open_over_read", "checkpoint_speed").
// CheckpointSmallIndexed (args: documents, segment count, documents moved
// after the index build): the same with an index on the vector column, so
// the checkpoint also saves which documents moved since the build.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/collection.h"
#include "engine/persistence/checkpoint.h"
#include "engine/persistence/docs_file.h"
#include "engine/persistence/files.h"
#include "engine/persistence/layout.h"
#include "engine/persistence/load.h"
#include "engine/persistence/wal.h"

namespace {

using namespace tarn_core;
using namespace tarn_core::engine;
namespace p = tarn_core::engine::persistence;

size_t g_docs = 1000000;
constexpr uint32_t DIM = 128;

// Resident set of the process in MB ("VmRSS", or "VmHWM" for the peak).
double rss_mb(const char* key = "VmRSS:") {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == key) {
      double kb = 0;
      status >> kb;
      return kb / 1024.0;
    }
  }
  return 0;
}

model::Doc make_doc(size_t i, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  model::Doc d;
  d.id = std::string("doc-").append(std::to_string(i));
  d.fields.emplace("n", static_cast<uint64_t>(i));
  d.fields.emplace("tag", std::string("t").append(std::to_string(i % 100)));
  model::Dense v(DIM);
  for (auto& x : v) x = u(rng);
  d.vectors.emplace("v", std::move(v));
  return d;
}

model::CollectionSchema schema() {
  model::CollectionSchema s;
  s.name = "bench";
  s.fields.push_back({"n", DataType::Int64, true, std::nullopt});
  s.fields.push_back({"tag", DataType::String, true, std::nullopt});
  s.vectors.push_back({"v", DataType::VectorFp32, DIM, std::nullopt});
  return s;
}

struct Fixture {
  std::string dir;
  Collection c{schema()};
  double held_mb = 0;
  Fixture() {
    const double rss_before = rss_mb();
    const char* tmp = std::getenv("TMPDIR");
    dir = std::string(tmp ? tmp : "/tmp") + "/tarn-persist-bench";
    std::filesystem::remove_all(dir);
    std::mt19937 rng(7);
    std::vector<model::Doc> docs;
    docs.reserve(g_docs);
    for (size_t i = 0; i < g_docs; ++i) docs.push_back(make_doc(i, rng));
    c.insert(std::move(docs));
    held_mb = rss_mb() - rss_before;
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
  uint64_t docs_bytes() const {
    uint64_t total = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name == p::DOCS_FILE || p::parse_docs_segment_file(name)) total += e.file_size();
    }
    return total;
  }
};

// Built once, on first use, and shared by the cases; never destroyed (the
// collection may still be read by a case's threads at exit), so main removes
// its directory.
Fixture* g_fixture = nullptr;

Fixture& fixture() {
  if (g_fixture == nullptr) g_fixture = new Fixture();
  return *g_fixture;
}

void BM_Checkpoint(benchmark::State& state) {
  Fixture& f = fixture();
  f.c.segment_num = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    auto r = p::checkpoint(p::posix_fs(), f.c.state(), f.c.segment_num, f.dir, nullptr);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.docs_bytes()));
  state.counters["docs"] = static_cast<double>(f.c.docs().size());
  state.counters["held_mb"] = f.held_mb;
}

void BM_Load(benchmark::State& state) {
  Fixture& f = fixture();
  f.c.segment_num = static_cast<uint32_t>(state.range(0));
  if (!p::checkpoint(p::posix_fs(), f.c.state(), f.c.segment_num, f.dir, nullptr))
    state.SkipWithError("checkpoint failed");
  double load_rss = -1;
  for (auto _ : state) {
    const double rss_before = rss_mb();
    auto loaded = tarn_core::engine::Collection::load_from_path(f.dir, p::posix_fs());
    if (!loaded) state.SkipWithError(loaded.error().message().c_str());
    if (loaded && loaded->docs().size() != f.c.docs().size()) state.SkipWithError("lost docs");
    // Later loads reuse memory the allocator kept from the first.
    if (load_rss < 0) load_rss = rss_mb() - rss_before;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.docs_bytes()));
  state.counters["load_rss_mb"] = load_rss;
  state.counters["peak_rss_mb"] = rss_mb("VmHWM:");
}

// Opens the collection in `dir` and prints, on one line: what the open added
// to the resident set at its peak and once done (MB), and its wall time
// (ms). Run in a process of its own, so nothing else shaped its memory.
int open_child(const std::string& dir) {
  const double before = rss_mb();
  const auto start = std::chrono::steady_clock::now();
  auto loaded = tarn_core::engine::Collection::load_from_path(dir, p::posix_fs());
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().message().c_str());
    return 1;
  }
  std::printf("%f %f %f %zu\n", rss_mb("VmHWM:") - before, rss_mb() - before, ms,
              loaded->docs().size());
  return 0;
}

// What a fresh process reported for its open of `dir` (open_child), or
// false when it failed or lost documents.
struct ChildOpen {
  double peak_mb = 0;
  double steady_mb = 0;
  double ms = 0;
};
bool open_in_child(const std::string& dir, size_t expected_docs, ChildOpen& out) {
  std::string self(4096, '\0');
  const ssize_t len = ::readlink("/proc/self/exe", self.data(), self.size());
  self.resize(len > 0 ? static_cast<size_t>(len) : 0);
  FILE* child = ::popen(("'" + self + "' --open-child='" + dir + "'").c_str(), "r");
  size_t docs = 0;
  if (child == nullptr) return false;
  const bool read =
      std::fscanf(child, "%lf %lf %lf %zu", &out.peak_mb, &out.steady_mb, &out.ms, &docs) == 4;
  return ::pclose(child) == 0 && read && docs == expected_docs;
}

// The documents files of `dir` read with plain system calls, nothing
// parsed: each whole into `buf` sized by fstat, or with `piece` bytes, in
// pieces of that size into `buf` (the fastest read: no page of `buf` is new
// after the first piece). The bytes read, or -1 on failure.
int64_t plain_read(const std::string& dir, std::string& buf, size_t piece = 0) {
  int64_t bytes = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name != p::DOCS_FILE && !p::parse_docs_segment_file(name)) continue;
    const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) return -1;
    const auto size = static_cast<size_t>(st.st_size);
    buf.resize(piece != 0 ? piece : size);
    size_t done = 0;
    while (done < size) {
      const size_t at = piece != 0 ? 0 : done;
      const ssize_t n = ::read(fd, buf.data() + at, std::min(buf.size() - at, size - done));
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
    bytes += static_cast<int64_t>(done);
  }
  return bytes;
}

// `total` bytes written to `path` in megabyte pieces and synced, nothing
// serialised; false on failure.
bool plain_write(const std::string& path, uint64_t total) {
  static const std::string piece(size_t{1} << 20, 'x');
  auto file = p::posix_fs().open(path, p::OpenMode::kWriteTruncate);
  if (!file) return false;
  for (uint64_t done = 0; done < total; done += piece.size()) {
    if (!(*file)->write(
            std::string_view(piece).substr(0, std::min<uint64_t>(piece.size(), total - done)))) {
      return false;
    }
  }
  return static_cast<bool>((*file)->sync());
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

void BM_OpenInChild(benchmark::State& state) {
  Fixture& f = fixture();
  f.c.segment_num = static_cast<uint32_t>(state.range(0));
  if (!p::checkpoint(p::posix_fs(), f.c.state(), f.c.segment_num, f.dir, nullptr))
    state.SkipWithError("checkpoint failed");
  double peak = 0, steady = 0, ms = 0;
  for (auto _ : state) {
    ChildOpen open;
    if (!open_in_child(f.dir, f.c.docs().size(), open)) {
      state.SkipWithError("open in child failed");
      break;
    }
    peak = open.peak_mb;
    steady = open.steady_mb;
    ms = open.ms;
  }
  // Floats, id and field values: what the collection holds for a user.
  double payload = 0;
  for (const model::Doc& d : f.c.docs()) {
    payload += static_cast<double>(d.id.size() + DIM * sizeof(float));
    for (const auto& [name, value] : d.fields) {
      payload +=
          value.is_string() ? static_cast<double>(value.get_ref<const std::string&>().size()) : 8.0;
    }
  }
  const double n = static_cast<double>(f.c.docs().size());
  state.counters["open_peak_mb"] = peak;
  state.counters["steady_mb"] = steady;
  state.counters["peak_over_steady"] = peak / steady;
  state.counters["open_ms"] = ms;
  state.counters["steady_bytes_per_doc"] = steady * 1048576.0 / n;
  state.counters["vector_bytes_per_doc"] = DIM * sizeof(float);
  state.counters["payload_bytes_per_doc"] = payload / n;
  state.counters["steady_over_payload"] = steady * 1048576.0 / payload;
}

// The same files read whole with plain system calls into a buffer sized by
// fstat, nothing parsed: the ceiling for a load.
void BM_PlainRead(benchmark::State& state) {
  Fixture& f = fixture();
  f.c.segment_num = static_cast<uint32_t>(state.range(0));
  if (!p::checkpoint(p::posix_fs(), f.c.state(), f.c.segment_num, f.dir, nullptr))
    state.SkipWithError("checkpoint failed");
  std::string buf;
  for (auto _ : state) {
    const int64_t bytes = plain_read(f.dir, buf);
    if (bytes < 0) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.docs_bytes()));
}

// The documents file's text built in memory on the worker pool, nothing
// written: how fast a checkpoint can produce its bytes.
void BM_Serialize(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<const model::Doc*> all;
  for (const auto& d : f.c.docs()) all.push_back(&d);
  uint64_t bytes = 0;
  for (auto _ : state) {
    std::string text = p::docs_to_json(all, p::default_write_threads());
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// The same files mapped (as a load reads them) and every byte summed.
void BM_PlainMapScan(benchmark::State& state) {
  Fixture& f = fixture();
  f.c.segment_num = 0;
  if (!p::checkpoint(p::posix_fs(), f.c.state(), f.c.segment_num, f.dir, nullptr))
    state.SkipWithError("checkpoint failed");
  for (auto _ : state) {
    auto m = p::posix_fs().map_file(f.dir + "/docs.json");
    if (!m) {
      state.SkipWithError(m.error().message().c_str());
      break;
    }
    uint64_t sum = 0;
    for (unsigned char ch : (*m)->bytes()) sum += ch;
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.docs_bytes()));
}

// The same number of bytes written in megabyte pieces and synced, nothing
// serialised: the ceiling for a checkpoint.
void BM_PlainWrite(benchmark::State& state) {
  Fixture& f = fixture();
  f.c.segment_num = 0;
  if (!p::checkpoint(p::posix_fs(), f.c.state(), f.c.segment_num, f.dir, nullptr))
    state.SkipWithError("checkpoint failed");
  const uint64_t total = f.docs_bytes();
  for (auto _ : state) {
    if (!plain_write(f.dir + "/plain.bin", total)) {
      state.SkipWithError("plain write failed");
      break;
    }
  }
  std::filesystem::remove(f.dir + "/plain.bin");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

// The goals as ratios measured side by side: each iteration opens the
// collection in a fresh process right after a plain read of its documents
// files (in 4 MiB pieces into one buffer), so both see the same load of a
// shared machine. "open_over_read" is the open's time over the read's
// (sums over the iterations).
void BM_OpenBesidePlainRead(benchmark::State& state) {
  Fixture& f = fixture();
  f.c.segment_num = 0;
  if (!p::checkpoint(p::posix_fs(), f.c.state(), f.c.segment_num, f.dir, nullptr))
    state.SkipWithError("checkpoint failed");
  double open_ms = 0, read_ms = 0;
  std::string buf;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (plain_read(f.dir, buf, size_t{4} << 20) < 0) {
      state.SkipWithError("plain read failed");
      break;
    }
    read_ms += ms_since(start);
    ChildOpen open;
    if (!open_in_child(f.dir, f.c.docs().size(), open)) {
      state.SkipWithError("open in child failed");
      break;
    }
    open_ms += open.ms;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["open_ms"] = open_ms / n;
  state.counters["plain_read_ms"] = read_ms / n;
  state.counters["open_over_read"] = open_ms / read_ms;
}

// Each iteration checkpoints the collection (one documents file) right
// after a plain synced write of as many bytes; "checkpoint_speed" is the
// checkpoint's throughput as a fraction of the plain write's.
void BM_CheckpointBesidePlainWrite(benchmark::State& state) {
  Fixture& f = fixture();
  f.c.segment_num = 0;
  if (!p::checkpoint(p::posix_fs(), f.c.state(), f.c.segment_num, f.dir, nullptr))
    state.SkipWithError("checkpoint failed");
  const uint64_t total = f.docs_bytes();
  double checkpoint_ms = 0, write_ms = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!plain_write(f.dir + "/plain.bin", total)) {
      state.SkipWithError("plain write failed");
      break;
    }
    write_ms += ms_since(start);
    std::filesystem::remove(f.dir + "/plain.bin");
    start = std::chrono::steady_clock::now();
    if (!p::checkpoint(p::posix_fs(), f.c.state(), f.c.segment_num, f.dir, nullptr)) {
      state.SkipWithError("checkpoint failed");
      break;
    }
    checkpoint_ms += ms_since(start);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["checkpoint_ms"] = checkpoint_ms / n;
  state.counters["plain_write_ms"] = write_ms / n;
  state.counters["checkpoint_speed"] = write_ms / checkpoint_ms;
  state.counters["mb"] = static_cast<double>(total) / 1048576.0;
}

// posix_fs() counting the syncs that go through it.
class CountingFs final : public p::Fs {
 public:
  uint64_t file_syncs = 0;
  uint64_t dir_syncs = 0;

  Result<std::unique_ptr<p::File>> open(const std::string& path, p::OpenMode mode) override {
    auto f = base_.open(path, mode);
    if (!f) return std::move(f).error();
    return std::unique_ptr<p::File>(std::make_unique<CountingFile>(*this, std::move(f).value()));
  }
  Result<uint64_t> file_size(const std::string& path) override { return base_.file_size(path); }
  Result<std::string> read_file(const std::string& path) override { return base_.read_file(path); }
  Result<std::unique_ptr<p::MappedFile>> map_file(const std::string& path) override {
    return base_.map_file(path);
  }
  Result<void> rename(const std::string& from, const std::string& to) override {
    return base_.rename(from, to);
  }
  Result<void> remove(const std::string& path) override { return base_.remove(path); }
  Result<void> create_dirs(const std::string& path) override { return base_.create_dirs(path); }
  Result<void> sync_dir(const std::string& path) override {
    ++dir_syncs;
    return base_.sync_dir(path);
  }
  Result<p::DirListing> list_dir(const std::string& path) override { return base_.list_dir(path); }

 private:
  class CountingFile final : public p::File {
   public:
    CountingFile(CountingFs& fs, std::unique_ptr<p::File> f) : fs_(fs), f_(std::move(f)) {}
    const std::string& path() const override { return f_->path(); }
    Result<void> write(std::string_view bytes) override { return f_->write(bytes); }
    Result<size_t> read_at(uint64_t offset, std::span<char> buf) override {
      return f_->read_at(offset, buf);
    }
    Result<uint64_t> size() override { return f_->size(); }
    void start_writeback(uint64_t offset, uint64_t length) override {
      f_->start_writeback(offset, length);
    }
    Result<void> sync() override {
      ++fs_.file_syncs;
      return f_->sync();
    }
    Result<void> data_sync() override {
      ++fs_.file_syncs;
      return f_->data_sync();
    }
    Result<void> truncate(uint64_t length) override { return f_->truncate(length); }

   private:
    CountingFs& fs_;
    std::unique_ptr<p::File> f_;
  };
  p::Fs& base_ = p::posix_fs();
};

std::string small_dir(const char* what) {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp ? tmp : "/tmp") + "/tarn-persist-bench-" + what;
}

Collection small_collection(int64_t n) {
  Collection c(schema());
  std::mt19937 rng(11);
  std::vector<model::Doc> docs;
  for (int64_t i = 0; i < n; ++i) docs.push_back(make_doc(i, rng));
  c.insert(std::move(docs));
  return c;
}

// `c` checkpointed into a directory named after `what` again and again,
// with the syncs of each checkpoint counted.
void checkpoint_again_and_again(benchmark::State& state, const Collection& c, const char* what) {
  const std::string dir = small_dir(what);
  std::filesystem::remove_all(dir);
  CountingFs fs;
  if (!p::checkpoint(fs, c.state(), c.segment_num, dir, nullptr))
    state.SkipWithError("checkpoint failed");
  fs.file_syncs = fs.dir_syncs = 0;
  for (auto _ : state) {
    auto r = p::checkpoint(fs, c.state(), c.segment_num, dir, nullptr);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["file_syncs"] = static_cast<double>(fs.file_syncs) / n;
  state.counters["dir_syncs"] = static_cast<double>(fs.dir_syncs) / n;
  std::filesystem::remove_all(dir);
}

// A small collection checkpointed again and again, as a collection
// checkpointed after every write call is.
void BM_CheckpointSmall(benchmark::State& state) {
  Collection c = small_collection(state.range(0));
  c.segment_num = static_cast<uint32_t>(state.range(1));
  checkpoint_again_and_again(state, c, "small");
}

// The same with a graph index on "v" (parameters only), built after the
// documents came: with arg 2 = 0 nothing changed since the build and the
// checkpoint writes what it writes without an index; with arg 2 = k the
// first k documents moved after the build, and the checkpoint also saves
// their ids ("changed_vectors.json", one more file sync).
void BM_CheckpointSmallIndexed(benchmark::State& state) {
  Collection c = small_collection(state.range(0));
  c.segment_num = static_cast<uint32_t>(state.range(1));
  if (!c.store_index_param("v", model::JsonValue{{"type", 1}, {"built", true}})) {
    state.SkipWithError("index failed");
  }
  std::mt19937 rng(13);
  for (int64_t i = 0; i < state.range(2); ++i) c.upsert({make_doc(static_cast<size_t>(i), rng)});
  checkpoint_again_and_again(state, c, "indexed");
}

// The peer: one crash-safe replacement of a file of the documents file's
// size, through the same system calls (write, fsync, rename, directory
// fsync).
void BM_PlainReplaceSmall(benchmark::State& state) {
  const std::string dir = small_dir("plain");
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const Collection c = small_collection(state.range(0));
  std::vector<const model::Doc*> all;
  for (const auto& d : c.docs()) all.push_back(&d);
  const std::string text = p::docs_to_json(all, 1);
  for (auto _ : state) {
    auto r = p::atomic_write(p::posix_fs(), dir + "/plain.json", text, true);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  std::filesystem::remove_all(dir);
}

// One upsert of one document per append, as the service logs a write call.
void BM_WalAppend(benchmark::State& state) {
  const bool full_sync = state.range(0) != 0;
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = std::string(tmp ? tmp : "/tmp") + "/tarn-wal-bench";
  std::filesystem::remove_all(dir);
  if (!Collection(schema()).init_storage(dir)) state.SkipWithError("init failed");
  std::mt19937 rng(3);
  const p::WalRecord record = p::WalRecord::upsert({make_doc(1, rng)});
  p::WalWriter wal;
  for (auto _ : state) {
    auto r = wal.append(p::posix_fs(), dir, record, full_sync);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_Checkpoint)
    ->Arg(0)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK(BM_CheckpointSmall)
    ->Args({10, 0})
    ->Args({1000, 0})
    ->Args({1000, 4})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();
BENCHMARK(BM_CheckpointSmallIndexed)
    ->Args({1000, 0, 0})
    ->Args({1000, 0, 10})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();
BENCHMARK(BM_PlainReplaceSmall)
    ->Arg(10)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();
BENCHMARK(BM_Load)->Arg(0)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_OpenInChild)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_OpenBesidePlainRead)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CheckpointBesidePlainWrite)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_Serialize)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_PlainMapScan)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlainRead)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_WalAppend)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--open-child=")) return open_child(std::string(a.substr(13)));
    if (a.starts_with("--docs=")) {
      g_docs = std::stoull(std::string(a.substr(7)));
    } else {
      rest.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_fixture != nullptr) std::filesystem::remove_all(g_fixture->dir);
  return 0;
}
