#include "model/doc_array.h"

#include <algorithm>
#include <cassert>
#include <atomic>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "json/array_scanner.h"
#include "json/reader.h"
#include "model/doc_json.h"

namespace tarn_core::model {

namespace {

namespace dom = simdjson::dom;
using json::TextSpan;

// Below this, splitting further for threads costs more than it spreads.
constexpr size_t MIN_THREADED_CHUNK_BYTES = size_t{256} << 10;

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

// One thread's parser and the padded buffer it parses from.
class ChunkReader {
 public:
  ChunkReader(std::string_view text, const std::vector<TextSpan>& spans)
      : text_(text), spans_(spans) {}

  // Reads the documents of `chunk` into docs[chunk.first, chunk.last).
  Result<void> read(const Chunk& chunk, std::vector<Doc>& docs) {
    dom::element root;
    const auto code = parse_wrapped(spans_[chunk.first].begin, spans_[chunk.last - 1].end, root);
    if (code != simdjson::SUCCESS) return first_error(chunk, code);
    size_t i = chunk.first;
    const dom::array items = root.get_array().value_unsafe();
    for (json::Element e : items) {
      assert(i < chunk.last);
      auto doc = read_doc(e);
      if (!doc) return std::move(doc).error();
      docs[i++] = std::move(*doc);
    }
    assert(i == chunk.last);
    return ok();
  }

 private:
  // Parses text_[begin, end) wrapped in brackets, so that depth and
  // structure are exactly those the elements have inside the whole array.
  simdjson::error_code parse_wrapped(size_t begin, size_t end, dom::element& root) {
    buf_.clear();
    buf_.reserve(end - begin + 2 + simdjson::SIMDJSON_PADDING);
    buf_ += '[';
    buf_.append(text_.substr(begin, end - begin));
    buf_ += ']';
    return parser_.parse(buf_).get(root);  // the reserve above spares a copy
  }

  // The chunk failed to parse: find its first element that fails on its
  // own, so the error does not depend on where chunks were cut.
  TarnError first_error(const Chunk& chunk, simdjson::error_code chunk_code) {
    for (size_t i = chunk.first; i < chunk.last; ++i) {
      dom::element root;
      const auto code = parse_wrapped(spans_[i].begin, spans_[i].end, root);
      if (code != simdjson::SUCCESS) {
        return TarnError::invalid_argument(json::parse_error_message(code));
      }
      const dom::array items = root.get_array().value_unsafe();
      auto doc = read_doc(items.at(0).value_unsafe());
      if (!doc) return std::move(doc).error();
    }
    // Every element parses alone; only the chunk's size failed (memory).
    return TarnError::invalid_argument(json::parse_error_message(chunk_code));
  }

  std::string_view text_;
  const std::vector<TextSpan>& spans_;
  dom::parser parser_;
  std::string buf_;
};

}  // namespace

Result<std::vector<Doc>> read_doc_array(std::string_view text, const DocArrayOptions& options) {
  auto spans = json::split_array_elements(text);
  if (!spans) return std::move(spans).error();
  const unsigned threads = std::max(1u, options.threads);
  size_t limit = std::max<size_t>(options.chunk_bytes, 1);
  if (threads > 1) {
    limit = std::min(limit, std::max(MIN_THREADED_CHUNK_BYTES, text.size() / (size_t{threads} * 4)));
  }
  const std::vector<Chunk> chunks = make_chunks(*spans, limit);

  std::vector<Doc> docs(spans->size());
  std::vector<std::optional<TarnError>> errors(chunks.size());
  std::atomic<size_t> next{0};
  // Lowest failed chunk so far: later chunks need not be read.
  std::atomic<size_t> first_failed{std::numeric_limits<size_t>::max()};
  auto work = [&] {
    ChunkReader reader(text, *spans);
    for (size_t c = next.fetch_add(1); c < chunks.size(); c = next.fetch_add(1)) {
      if (c > first_failed.load()) continue;
      auto r = reader.read(chunks[c], docs);
      if (r) continue;
      errors[c] = std::move(r).error();
      size_t seen = first_failed.load();
      while (c < seen && !first_failed.compare_exchange_weak(seen, c)) {
      }
    }
  };

  std::vector<std::thread> pool;
  const size_t extra = std::min<size_t>(threads, chunks.size()) - (chunks.empty() ? 0 : 1);
  for (size_t t = 0; t < extra; ++t) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads: the same result, later
    }
  }
  work();
  for (auto& t : pool) t.join();

  if (const size_t f = first_failed.load(); f < chunks.size()) return std::move(*errors[f]);
  return docs;
}

}  // namespace tarn_core::model
