#include "engine/persistence/docs_file.h"

#include <algorithm>
#include <vector>

#include "concurrency/cancel.h"
#include "concurrency/mutex.h"
#include "concurrency/worker_pool.h"
#include "json/writer.h"
#include "model/doc_json.h"

namespace tarn_core::engine::persistence {
namespace {

// Documents per chunk of text: large enough that a chunk costs far more
// than handing it over, small enough that a few per thread stay in memory.
constexpr size_t CHUNK_DOCS = 512;

// Appends the documents as elements of a pretty top-level array: for each
// one a "," unless it is the array's first, a newline, two spaces and the
// document, so chunks written apart join into one array.
void append_elements(std::string& out, std::span<const model::Doc* const> docs, bool first) {
  if (docs.empty()) return;
  json::Writer w(out, json::Style::Pretty);
  w.continue_top_array(first);
  for (const model::Doc* doc : docs) model::write_doc(w, *doc);
}

// Serialises the chunks of `docs` on up to `threads` threads of the
// process's worker pool and hands each chunk's text to `sink` in order, on
// the calling thread. At most a few chunks per thread wait in memory. The
// caller serialises a chunk itself whenever the next one in order is not
// taken yet, so the work gets done however few pool threads join. The text
// does not depend on the thread count. The first error of `sink` stops the
// work and is returned.
template <class Sink>
Result<void> serialize_in_order(std::span<const model::Doc* const> docs, unsigned threads,
                                Sink&& sink) {
  const size_t chunks = (docs.size() + CHUNK_DOCS - 1) / CHUNK_DOCS;
  // Chunk texts are built in buffers that go round: a fresh megabyte-sized
  // string per chunk would be a fresh mapping, and the page faults and
  // unmapping of threads working side by side serialise them in the kernel.
  auto chunk_text = [&](size_t i, std::string& text) {
    text.clear();
    const size_t begin = i * CHUNK_DOCS;
    append_elements(text, docs.subspan(begin, std::min(CHUNK_DOCS, docs.size() - begin)), i == 0);
  };
  if (threads <= 1 || chunks <= 1) {
    std::string text;
    for (size_t i = 0; i < chunks; ++i) {
      chunk_text(i, text);
      TARN_RETURN_IF_ERROR(sink(text));
    }
    return ok();
  }

  struct Slot {
    std::string text;
    bool ready = false;
  };
  struct Shared {
    concurrency::Mutex mu;
    concurrency::CondVar changed;
    size_t next TARN_GUARDED_BY(mu) = 0;                 // next chunk to claim
    size_t consumed TARN_GUARDED_BY(mu) = 0;             // chunks handed to the sink
    bool stop TARN_GUARDED_BY(mu) = false;               // the sink failed, or all are claimed
    std::vector<std::string> spare TARN_GUARDED_BY(mu);  // buffers handed back
  } shared;
  const size_t window = size_t{threads} * 4;  // chunks ahead of the sink
  std::vector<Slot> slots(window);            // slot i % window: guarded by shared.mu

  auto take_buffer = [&]() TARN_REQUIRES(shared.mu) {
    std::string text;
    if (!shared.spare.empty()) {
      text = std::move(shared.spare.back());
      shared.spare.pop_back();
    }
    return text;
  };
  auto help = [&] {
    for (;;) {
      size_t i;
      std::string text;
      {
        concurrency::MutexLock lock(shared.mu);
        shared.changed.wait(shared.mu, [&]() TARN_REQUIRES(shared.mu) {
          return shared.stop || shared.next >= chunks || shared.next < shared.consumed + window;
        });
        if (shared.stop || shared.next >= chunks) return;
        i = shared.next++;
        text = take_buffer();
      }
      chunk_text(i, text);
      concurrency::MutexLock lock(shared.mu);
      slots[i % window].text = std::move(text);
      slots[i % window].ready = true;
      shared.changed.notify_all();
    }
  };
  Result<void> result = ok();
  auto consume = [&] {
    for (size_t i = 0; i < chunks && result; ++i) {
      std::string text;
      bool mine = false;
      {
        concurrency::MutexLock lock(shared.mu);
        if (shared.next == i) {  // nobody took it yet: the caller does
          ++shared.next;
          mine = true;
          text = take_buffer();
        } else {
          shared.changed.wait(shared.mu,
                              [&]() TARN_REQUIRES(shared.mu) { return slots[i % window].ready; });
          text = std::move(slots[i % window].text);
          slots[i % window].ready = false;
          shared.consumed = i + 1;
          shared.changed.notify_all();
        }
      }
      if (mine) {
        chunk_text(i, text);
        concurrency::MutexLock lock(shared.mu);
        shared.consumed = i + 1;
        shared.changed.notify_all();
      }
      result = sink(text);
      concurrency::MutexLock lock(shared.mu);
      shared.spare.push_back(std::move(text));
    }
    concurrency::MutexLock lock(shared.mu);
    shared.stop = true;
    shared.changed.notify_all();
  };
  concurrency::worker_pool().run(threads + 1, [&](unsigned slot) {
    if (slot == 0) {
      consume();
    } else {
      help();
    }
  });
  return result;
}

}  // namespace

unsigned default_write_threads() {
  return std::clamp(concurrency::worker_pool().size(), 1u, 8u);
}

std::string docs_to_json(std::span<const model::Doc* const> docs, unsigned threads) {
  if (docs.empty()) return "[]";
  std::string out = "[";
  (void)serialize_in_order(docs, threads, [&](const std::string& text) -> Result<void> {
    out += text;
    return ok();
  });
  out += "\n]";
  return out;
}

namespace {

// write_docs_file through an atomic file; `cancelled` is set when the
// thread's work was cancelled.
Result<void> write_atomically(Fs& fs, const std::string& path,
                              std::span<const model::Doc* const> docs, unsigned threads,
                              bool& cancelled) {
  auto file = AtomicFile::create(fs, path, true);
  if (!file) return std::move(file).error();
  if (docs.empty()) {
    TARN_RETURN_IF_ERROR(file->write("[]"));
    return file->rename_into_place();
  }
  TARN_RETURN_IF_ERROR(file->write("["));
  // Small chunks are gathered into writes of about a megabyte; a large one
  // is written as it is, without a copy.
  constexpr size_t WRITE_BYTES = size_t{1} << 20;
  std::string buf;
  TARN_RETURN_IF_ERROR(serialize_in_order(docs, threads, [&](const std::string& text) {
    // A large file takes long: a cancelled write stops before it replaces
    // the file (concurrency/cancel.h).
    if (concurrency::stop_requested()) {
      cancelled = true;
      return Result<void>(error::cancelled_error());
    }
    if (buf.empty() && text.size() >= WRITE_BYTES) return file->write(text);
    buf += text;
    if (buf.size() < WRITE_BYTES) return Result<void>(ok());
    auto r = file->write(buf);
    buf.clear();
    return r;
  }));
  buf += "\n]";
  TARN_RETURN_IF_ERROR(file->write(buf));
  return file->rename_into_place();
}

}  // namespace

Result<void> write_docs_file(Fs& fs, const std::string& path,
                             std::span<const model::Doc* const> docs, unsigned threads) {
  bool cancelled = false;
  auto r = write_atomically(fs, path, docs, threads, cancelled);
  // Nothing failed: the partial temporary file (closed by now) goes.
  if (cancelled) (void)remove_if_present(fs, temp_path_for(path));
  return r;
}

}  // namespace tarn_core::engine::persistence
