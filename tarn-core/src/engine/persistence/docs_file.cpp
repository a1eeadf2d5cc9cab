#include "engine/persistence/docs_file.h"

#include "json/writer.h"
#include "model/doc_json.h"

namespace tarn_core::engine::persistence {
namespace {

// Documents per chunk of text handed to the file.
constexpr size_t CHUNK_DOCS = 1024;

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

}  // namespace

std::string docs_to_json(std::span<const model::Doc* const> docs) {
  if (docs.empty()) return "[]";
  std::string out = "[";
  append_elements(out, docs, true);
  out += "\n]";
  return out;
}

Result<void> write_docs_file(Fs& fs, const std::string& path,
                             std::span<const model::Doc* const> docs) {
  auto file = AtomicFile::create(fs, path, true);
  if (!file) return std::move(file).error();
  if (docs.empty()) {
    TARN_RETURN_IF_ERROR(file->write("[]"));
    return file->commit();
  }
  std::string buf = "[";
  for (size_t begin = 0; begin < docs.size(); begin += CHUNK_DOCS) {
    size_t end = std::min(docs.size(), begin + CHUNK_DOCS);
    append_elements(buf, docs.subspan(begin, end - begin), begin == 0);
    TARN_RETURN_IF_ERROR(file->write(buf));
    buf.clear();
  }
  TARN_RETURN_IF_ERROR(file->write("\n]"));
  return file->commit();
}

}  // namespace tarn_core::engine::persistence
