#include "model/doc_array.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "concurrency/worker_pool.h"
#include "json/array_scanner.h"
#include "json/reader.h"
#include "model/direct_doc_reader.h"
#include "model/doc_json.h"

// Two ways to cut the array into chunks, both parsed as "[" + chunk + "]":
//
// Planned: the pretty writer ends every top-level element with a line
// "  }," (two spaces: depth one), so cuts are taken at the first "\n  },"
// after every `limit` bytes, found with memmem instead of scanning every
// byte; where none comes soon enough, the rest is cut at the elements the
// array scanner finds. Every cut is at a comma. When every chunk parses,
// every cut was between two elements: the first wrong cut would end its
// chunk inside a string (its "]" swallowed, the string unterminated) or
// below depth zero (brackets unbalanced), and its chunk starts at a true
// boundary since the cuts before it were right. So the whole text is valid
// JSON, and the documents and the first record error are exactly those of
// the array.
//
// Exact: when any planned chunk fails to parse (or the frame is wrong), the
// scanner splits the whole text at every element, chunks are made from
// whole elements, and a chunk that fails to parse is retried element by
// element, so the error is the first bad element's, wherever the chunks
// were cut.

namespace tarn_core::model {

namespace {

namespace dom = simdjson::dom;
using json::is_json_whitespace;
using json::TextSpan;

// Below this, splitting further for threads costs more than it spreads.
constexpr size_t MIN_THREADED_CHUNK_BYTES = size_t{256} << 10;
constexpr std::string_view ELEMENT_END = "\n  },";
// How far past the chunk limit an element end is looked for: documents with
// large vectors span megabytes, and still end within this.
constexpr size_t ELEMENT_SEARCH_BYTES = size_t{8} << 20;

// Runs work(i) for every i < items on up to `threads` threads of the
// process's worker pool (the caller's included). `make_worker()` gives each
// participating thread its own work function.
template <class MakeWorker>
void run_parallel(unsigned threads, size_t items, MakeWorker make_worker) {
  if (items == 0) return;
  std::atomic<size_t> next{0};
  const auto width = static_cast<unsigned>(std::min<size_t>(std::max(threads, 1u), items));
  concurrency::worker_pool().run(width, [&](unsigned) {
    auto work = make_worker();
    for (size_t i = next.fetch_add(1); i < items; i = next.fetch_add(1)) work(i);
  });
}

// One arena per thread that reads (not per chunk), so that each vector
// name's floats fill whole blocks: a column takes those blocks over as its
// rows (float_arena.h), and fewer, fuller blocks are fewer mappings.
class WorkerArenas {
 public:
  WorkerArenas(std::vector<FloatArena>* out, unsigned threads)
      : out_(out), arenas_(out != nullptr ? std::max(threads, 1u) : 0) {}
  // A fresh arena for the thread that calls, or nullptr without arenas.
  FloatArena* claim() { return out_ != nullptr ? &arenas_[next_.fetch_add(1)] : nullptr; }
  // Hands the arenas to the caller's list.
  void finish() {
    if (out_ != nullptr) std::move(arenas_.begin(), arenas_.end(), std::back_inserter(*out_));
  }

 private:
  std::vector<FloatArena>* out_;
  std::vector<FloatArena> arenas_;
  std::atomic<unsigned> next_{0};
};

// Records the lowest index that failed.
void note_failure(std::atomic<size_t>& first_failed, size_t index) {
  size_t seen = first_failed.load();
  while (index < seen && !first_failed.compare_exchange_weak(seen, index)) {
  }
}

// One thread's parser and the padded buffer it parses from.
class ChunkParser {
 public:
  explicit ChunkParser(std::string_view text) : text_(text) {}

  // Parses text_[begin, end) wrapped in brackets, so that depth and
  // structure are exactly those its elements have inside the whole array.
  simdjson::error_code parse(size_t begin, size_t end, dom::array& items) {
    buf_.clear();
    buf_.reserve(end - begin + 2 + simdjson::SIMDJSON_PADDING);
    buf_ += '[';
    buf_.append(text_.substr(begin, end - begin));
    buf_ += ']';
    dom::element root;
    // The reserve above leaves the padding simdjson needs, sparing a copy.
    const auto code = parser_.parse(buf_).get(root);
    if (code == simdjson::SUCCESS) items = root.get_array().value_unsafe();
    return code;
  }

 private:
  std::string_view text_;
  dom::parser parser_;
  std::string buf_;
};

struct Chunk {
  size_t first = 0;  // element indices [first, last)
  size_t last = 0;
};

std::vector<Chunk> make_chunks(const std::vector<TextSpan>& spans, size_t limit) {
  std::vector<Chunk> chunks;
  size_t first = 0;
  for (size_t i = 0; i < spans.size(); ++i) {
    if (i > first && spans[i].end - spans[first].begin > limit) {
      chunks.push_back({first, i});
      first = i;
    }
  }
  if (first < spans.size()) chunks.push_back({first, spans.size()});
  return chunks;
}

// ---------------------------------------------------------- planned cuts

struct Range {
  size_t begin = 0;
  size_t end = 0;
};

// Adds chunks for the rest of the array from `pos`, cut at the elements
// the scanner finds; none when the scanner refuses the rest.
std::optional<std::vector<Range>> scan_rest(std::string_view text, size_t pos, size_t limit,
                                            std::vector<Range> chunks) {
  auto spans = json::split_elements_from(text, pos);
  if (!spans) return std::nullopt;
  for (const Chunk& c : make_chunks(*spans, limit)) {
    chunks.push_back({(*spans)[c.first].begin, (*spans)[c.last - 1].end});
  }
  return chunks;
}

// Chunks of about `limit` bytes cut between elements: at the pretty
// writer's element ends while they come where expected, then at the
// elements the scanner finds. None when the text is not framed as an array
// or the scanner refuses it.
std::optional<std::vector<Range>> plan_chunks(std::string_view text, size_t limit) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && is_json_whitespace(text[begin])) ++begin;
  while (end > begin && is_json_whitespace(text[end - 1])) --end;
  if (end - begin < 2 || text[begin] != '[' || text[end - 1] != ']') return std::nullopt;
  ++begin;
  --end;
  std::vector<Range> chunks;
  size_t pos = begin;
  while (end - pos > limit) {
    const size_t from = pos + limit;
    // No element end within the search window: another layout, or a huge
    // element. Scanning the rest bounds every chunk by the limit plus the
    // window (a parse needs fifteen times its chunk in memory).
    const size_t window =
        std::min(end - from, std::max(limit, ELEMENT_SEARCH_BYTES) + ELEMENT_END.size());
    const void* hit = memmem(text.data() + from, window, ELEMENT_END.data(), ELEMENT_END.size());
    if (hit == nullptr) return scan_rest(text, pos, limit, std::move(chunks));
    const size_t comma = static_cast<const char*>(hit) - text.data() + ELEMENT_END.size() - 1;
    chunks.push_back({pos, comma});
    pos = comma + 1;
  }
  // Nothing after the last cut: a trailing comma, which the exact path
  // reports.
  if (!chunks.empty() && std::all_of(text.begin() + pos, text.begin() + end, is_json_whitespace)) {
    return std::nullopt;
  }
  chunks.push_back({pos, end});
  return chunks;
}

// The documents, or none when some chunk is not valid JSON.
std::optional<Result<std::vector<Doc>>> read_planned(std::string_view text,
                                                     const std::vector<Range>& chunks,
                                                     const DocArrayOptions& options,
                                                     unsigned threads) {
  std::vector<FloatArena>* arenas = options.arenas;
  std::vector<std::vector<Doc>> parts(chunks.size());
  WorkerArenas worker_arenas(arenas, threads);
  std::vector<std::optional<TarnError>> errors(chunks.size());
  std::atomic<bool> invalid{false};
  std::atomic<size_t> first_failed{std::numeric_limits<size_t>::max()};
  run_parallel(threads, chunks.size(), [&] {
    return [&, parser = ChunkParser(text), direct = std::make_unique<DirectDocReader>(),
            arena = worker_arenas.claim()](size_t c) mutable {
      if (invalid.load()) return;
      // The common shapes are read straight from the text; the parse tree
      // is built only for a chunk the direct reader gives up on.
      const std::string_view chunk = text.substr(chunks[c].begin, chunks[c].end - chunks[c].begin);
      if (direct->read(chunk, arena, parts[c])) {
        if (options.release_text) options.release_text(chunks[c].begin, chunks[c].end);
        return;
      }
      dom::array items;
      if (parser.parse(chunks[c].begin, chunks[c].end, items) != simdjson::SUCCESS) {
        invalid.store(true);
        return;
      }
      // Every chunk must parse before a record error may be reported, but
      // documents after a failed chunk need not be read.
      if (c > first_failed.load()) return;
      std::vector<Doc>& docs = parts[c];
      docs.reserve(items.size());
      for (json::Element e : items) {
        auto doc = read_doc(e, arena);
        if (!doc) {
          errors[c] = std::move(doc).error();
          note_failure(first_failed, c);
          return;
        }
        docs.push_back(std::move(*doc));
      }
      if (options.release_text) options.release_text(chunks[c].begin, chunks[c].end);
    };
  });
  if (invalid.load()) return std::nullopt;
  if (const size_t f = first_failed.load(); f < chunks.size()) {
    return Result<std::vector<Doc>>(std::move(*errors[f]));
  }
  size_t total = 0;
  for (const auto& p : parts) total += p.size();
  std::vector<Doc> docs;
  docs.reserve(total);
  // Each part goes as soon as it is moved, so the list is not held twice.
  for (auto& p : parts) {
    std::move(p.begin(), p.end(), std::back_inserter(docs));
    std::vector<Doc>().swap(p);
  }
  worker_arenas.finish();
  return Result<std::vector<Doc>>(std::move(docs));
}

// ------------------------------------------------------------- exact cuts

// Reads the documents of `chunk` into docs[chunk.first, chunk.last).
Result<void> read_exact_chunk(ChunkParser& parser, const std::vector<TextSpan>& spans,
                              const Chunk& chunk, std::vector<Doc>& docs, FloatArena* arena) {
  dom::array items;
  const auto code = parser.parse(spans[chunk.first].begin, spans[chunk.last - 1].end, items);
  if (code == simdjson::SUCCESS) {
    size_t i = chunk.first;
    for (json::Element e : items) {
      assert(i < chunk.last);
      auto doc = read_doc(e, arena);
      if (!doc) return std::move(doc).error();
      docs[i++] = std::move(*doc);
    }
    assert(i == chunk.last);
    return ok();
  }
  // Find the first element that fails on its own.
  for (size_t i = chunk.first; i < chunk.last; ++i) {
    const auto one = parser.parse(spans[i].begin, spans[i].end, items);
    if (one != simdjson::SUCCESS) {
      return TarnError::invalid_argument(json::parse_error_message(one));
    }
    auto doc = read_doc(items.at(0).value_unsafe());
    if (!doc) return std::move(doc).error();
  }
  // Every element parses alone; only the chunk's size failed (memory).
  return TarnError::invalid_argument(json::parse_error_message(code));
}

Result<std::vector<Doc>> read_exact(std::string_view text, size_t limit, unsigned threads,
                                    const DocArrayOptions& options) {
  auto spans = json::split_array_elements(text);
  if (!spans) return std::move(spans).error();
  const std::vector<Chunk> chunks = make_chunks(*spans, limit);
  std::vector<Doc> docs(spans->size());
  WorkerArenas worker_arenas(options.arenas, threads);
  std::vector<std::optional<TarnError>> errors(chunks.size());
  std::atomic<size_t> first_failed{std::numeric_limits<size_t>::max()};
  run_parallel(threads, chunks.size(), [&] {
    return [&, parser = ChunkParser(text), arena = worker_arenas.claim()](size_t c) mutable {
      if (c > first_failed.load()) return;  // an earlier chunk's error wins
      auto r = read_exact_chunk(parser, *spans, chunks[c], docs, arena);
      if (r) {
        if (options.release_text) {
          options.release_text((*spans)[chunks[c].first].begin, (*spans)[chunks[c].last - 1].end);
        }
        return;
      }
      errors[c] = std::move(r).error();
      note_failure(first_failed, c);
    };
  });
  if (const size_t f = first_failed.load(); f < chunks.size()) return std::move(*errors[f]);
  worker_arenas.finish();
  return docs;
}

}  // namespace

Result<std::vector<Doc>> read_doc_array(std::string_view text, const DocArrayOptions& options) {
  const unsigned threads = std::max(1u, options.threads);
  size_t limit = std::max<size_t>(options.chunk_bytes, 1);
  if (threads > 1) {
    limit =
        std::min(limit, std::max(MIN_THREADED_CHUNK_BYTES, text.size() / (size_t{threads} * 4)));
  }
  if (auto chunks = plan_chunks(text, limit)) {
    if (auto docs = read_planned(text, *chunks, options, threads)) return std::move(*docs);
  }
  return read_exact(text, limit, threads, options);
}

}  // namespace tarn_core::model
