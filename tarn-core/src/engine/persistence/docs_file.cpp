#include "engine/persistence/docs_file.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "json/writer.h"
#include "model/doc_json.h"

namespace tarn_core::engine::persistence {
namespace {

// Documents per chunk of text: large enough that a chunk costs far more
// than handing it over, small enough that a few per thread stay in memory.
constexpr size_t CHUNK_DOCS = 512;

// Appends the documents as elements of a pretty top-level array: for each
// one a "," unless it is the array's first, a newline, two spaces and the
// document. A Writer at depth 1 gives exactly those bytes; writing each
// chunk as its own array and dropping the brackets keeps chunks independent.
void append_elements(std::string& out, std::span<const model::Doc* const> docs, bool first) {
  if (docs.empty()) return;
  std::string chunk;
  json::Writer w(chunk, json::Style::Pretty);
  w.begin_array();
  for (const model::Doc* doc : docs) model::write_doc(w, *doc);
  w.end_array();
  // chunk = "[" + "\n  {...}" + ("," "\n  {...}")* + "\n]"
  if (!first) out += ',';
  out.append(chunk, 1, chunk.size() - 3);
}

// Serialises the chunks of `docs` on `threads` threads and hands each
// chunk's text to `sink` in order, on the calling thread. At most a few
// chunks per thread wait in memory. The text does not depend on the thread
// count. The first error of `sink` stops the work and is returned.
template <class Sink>
Result<void> serialize_in_order(std::span<const model::Doc* const> docs, unsigned threads,
                                Sink&& sink) {
  const size_t chunks = (docs.size() + CHUNK_DOCS - 1) / CHUNK_DOCS;
  auto chunk_text = [&](size_t i) {
    std::string text;
    const size_t begin = i * CHUNK_DOCS;
    append_elements(text, docs.subspan(begin, std::min(CHUNK_DOCS, docs.size() - begin)), i == 0);
    return text;
  };
  if (threads <= 1 || chunks <= 1) {
    for (size_t i = 0; i < chunks; ++i) TARN_RETURN_IF_ERROR(sink(chunk_text(i)));
    return ok();
  }

  const size_t window = size_t{threads} * 4;  // chunks ahead of the writer
  struct Slot {
    std::string text;
    bool ready = false;
  };
  std::vector<Slot> slots(window);
  std::mutex mu;
  std::condition_variable changed;
  size_t next = 0;      // next chunk to claim           (guarded by mu)
  size_t consumed = 0;  // chunks handed to the sink     (guarded by mu)
  bool stop = false;    // the sink failed               (guarded by mu)

  auto work = [&] {
    for (;;) {
      size_t i;
      {
        std::unique_lock lock(mu);
        changed.wait(lock, [&] { return stop || next >= chunks || next < consumed + window; });
        if (stop || next >= chunks) return;
        i = next++;
      }
      std::string text = chunk_text(i);
      std::lock_guard lock(mu);
      slots[i % window].text = std::move(text);
      slots[i % window].ready = true;
      changed.notify_all();
    }
  };
  std::vector<std::thread> pool;
  const unsigned n = static_cast<unsigned>(std::min<size_t>(threads, chunks));
  pool.reserve(n);
  for (unsigned t = 0; t < n; ++t) pool.emplace_back(work);

  Result<void> result = ok();
  for (size_t i = 0; i < chunks; ++i) {
    std::string text;
    {
      std::unique_lock lock(mu);
      changed.wait(lock, [&] { return slots[i % window].ready; });
      text = std::move(slots[i % window].text);
      slots[i % window].ready = false;
      consumed = i + 1;
      changed.notify_all();
    }
    result = sink(text);
    if (!result) break;
  }
  {
    std::lock_guard lock(mu);
    stop = true;
    changed.notify_all();
  }
  for (auto& t : pool) t.join();
  return result;
}

}  // namespace

unsigned default_write_threads() {
  return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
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

Result<void> write_docs_file(Fs& fs, const std::string& path,
                             std::span<const model::Doc* const> docs, unsigned threads) {
  auto file = AtomicFile::create(fs, path, true);
  if (!file) return std::move(file).error();
  if (docs.empty()) {
    TARN_RETURN_IF_ERROR(file->write("[]"));
    return file->commit();
  }
  TARN_RETURN_IF_ERROR(file->write("["));
  // Chunks are gathered into writes of about a megabyte.
  std::string buf;
  TARN_RETURN_IF_ERROR(serialize_in_order(docs, threads, [&](const std::string& text) {
    buf += text;
    if (buf.size() < (size_t{1} << 20)) return Result<void>(ok());
    auto r = file->write(buf);
    buf.clear();
    return r;
  }));
  buf += "\n]";
  TARN_RETURN_IF_ERROR(file->write(buf));
  return file->commit();
}

}  // namespace tarn_core::engine::persistence
