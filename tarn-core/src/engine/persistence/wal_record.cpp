#include "engine/persistence/wal_record.h"

#include <algorithm>
#include <optional>

#include "concurrency/worker_pool.h"
#include "json/array_scanner.h"
#include "json/writer.h"
#include "model/doc_array.h"
#include "model/doc_json.h"

namespace tarn_core::engine::persistence {
namespace {

constexpr std::string_view OP_NAMES[] = {"insert", "upsert", "update", "delete"};
constexpr std::string_view OP_ONLY[] = {"op"};
constexpr std::string_view WITH_DOCS[] = {"op", "docs"};
constexpr std::string_view WITH_IDS[] = {"op", "ids"};
constexpr json::RecordShape OP_RECORD{"WalRecord", OP_ONLY, 0b1};
constexpr json::RecordShape DOCS_RECORD{"WalRecord", WITH_DOCS, 0b11};
constexpr json::RecordShape IDS_RECORD{"WalRecord", WITH_IDS, 0b11};

// Documents per piece when a record's documents are written in parallel;
// fewer documents than two pieces are written on the calling thread.
constexpr size_t DOCS_PER_PIECE = 16;

// The compact text of docs[begin, end) as array elements separated by
// commas, without the brackets: what the one writer would have written
// between them.
std::string docs_piece(std::span<const model::Doc> docs) {
  std::string text;
  json::Writer w(text, json::Style::Compact);
  w.begin_array();
  for (const auto& doc : docs) model::write_doc(w, doc);
  w.end_array();
  return text.substr(1, text.size() - 2);
}

// A large batch's documents are written in pieces on the worker pool and
// joined in order: the log line is byte for byte the one-writer text, and a
// write call of a thousand documents does not spend most of its time
// formatting floats on one core while it holds the collection's lock.
void append_docs_parallel(std::string& out, std::span<const model::Doc> docs) {
  const size_t pieces = (docs.size() + DOCS_PER_PIECE - 1) / DOCS_PER_PIECE;
  std::vector<std::string> texts(pieces);
  concurrency::worker_pool().parallel_for(pieces, [&](size_t i) {
    const size_t begin = i * DOCS_PER_PIECE;
    texts[i] = docs_piece(docs.subspan(begin, std::min(DOCS_PER_PIECE, docs.size() - begin)));
  });
  size_t bytes = out.size() + pieces + 2;
  for (const std::string& t : texts) bytes += t.size();
  out.reserve(bytes);
  out += '[';
  for (size_t i = 0; i < pieces; ++i) {
    if (i > 0) out += ',';
    out += texts[i];
  }
  out += ']';
}

}  // namespace

std::string wal_record_to_json(const WalRecord& record) {
  std::string out;
  out.reserve(128);
  if (record.op != WalRecord::Op::kDelete && record.docs.size() >= 2 * DOCS_PER_PIECE) {
    out += "{\"op\":\"";
    out += OP_NAMES[static_cast<size_t>(record.op)];
    out += "\",\"docs\":";
    append_docs_parallel(out, record.docs);
    out += '}';
    return out;
  }
  json::Writer w(out, json::Style::Compact);
  w.begin_object();
  w.key("op");
  w.string(OP_NAMES[static_cast<size_t>(record.op)]);
  if (record.op == WalRecord::Op::kDelete) {
    w.key("ids");
    w.begin_array();
    for (const auto& id : record.ids) w.string(id);
    w.end_array();
  } else {
    w.key("docs");
    w.begin_array();
    for (const auto& doc : record.docs) model::write_doc(w, doc);
    w.end_array();
  }
  w.end_object();
  return out;
}

Result<WalRecord> read_wal_record(json::Element e) {
  // First the tag alone (the payload's meaning depends on it), then the
  // tag with its payload, so that a repeated key of the other operation's
  // payload is skipped like any unknown key.
  if (!e.is_object()) return json::invalid_type(e, "a WalRecord object");
  std::optional<WalRecord::Op> op;
  auto tag = json::read_record(e, OP_RECORD, [&](size_t, json::Element v) -> Result<void> {
    auto name = json::read_string(v);
    if (!name) return std::move(name).error();
    for (size_t i = 0; i < std::size(OP_NAMES); ++i) {
      if (*name == OP_NAMES[i]) {
        op = static_cast<WalRecord::Op>(i);
        return ok();
      }
    }
    return json::unknown_variant(*name, OP_NAMES);
  });
  if (!tag) return std::move(tag).error();

  WalRecord record;
  record.op = *op;
  const bool is_delete = record.op == WalRecord::Op::kDelete;
  auto r = json::read_record(
      e, is_delete ? IDS_RECORD : DOCS_RECORD, [&](size_t member, json::Element v) -> Result<void> {
        if (member == 0) return ok();  // the tag, read above
        if (!is_delete) {
          auto docs = model::read_doc_list(v, &record.arenas.list.emplace_back());
          if (!docs) return std::move(docs).error();
          record.docs = std::move(docs).value();
          return ok();
        }
        return json::read_array(v, [&](json::Element id) -> Result<void> {
          return json::read_string(id, record.ids.emplace_back());
        });
      });
  if (!r) return std::move(r).error();
  return record;
}

namespace {

// The value of a small piece of `text` (a key, the tag, an unknown member).
Result<json::Element> parse_span(json::Parser& parser, std::string_view text, json::TextSpan span) {
  return parser.parse(text.substr(span.begin, span.end - span.begin));
}

// The strings of the JSON array `text`, parsed a chunk of elements at a time.
Result<void> read_ids_in_pieces(json::Parser& parser, std::string_view text, size_t chunk_bytes,
                                std::vector<std::string>& ids) {
  auto spans = json::split_array_elements(text);
  if (!spans) return std::move(spans).error();
  std::string chunk;
  for (size_t first = 0; first < spans->size();) {
    size_t last = first + 1;
    while (last < spans->size() && (*spans)[last].end - (*spans)[first].begin <= chunk_bytes) {
      ++last;
    }
    const std::string_view items =
        text.substr((*spans)[first].begin, (*spans)[last - 1].end - (*spans)[first].begin);
    chunk.assign(1, '[');
    chunk += items;
    chunk += ']';
    auto root = parser.parse(chunk);
    if (!root) return std::move(root).error();
    TARN_RETURN_IF_ERROR(json::read_array(*root, [&](json::Element id) -> Result<void> {
      return json::read_string(id, ids.emplace_back());
    }));
    first = last;
  }
  return ok();
}

// The record of a line too long for one parse; the rules of read_wal_record.
Result<WalRecord> read_in_pieces(json::Parser& parser, std::string_view text, size_t chunk_bytes) {
  auto members = json::split_object_members(text);
  if (!members) return std::move(members).error();
  // The keys, decoded (they may hold escapes).
  std::vector<std::string> keys;
  for (const auto& m : *members) {
    auto key = parse_span(parser, text, m.key);
    if (!key) return std::move(key).error();
    TARN_RETURN_IF_ERROR(json::read_string(*key, keys.emplace_back()));
  }
  // The tag, as the first pass of read_wal_record.
  const json::MemberSpan* op_member = nullptr;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] != "op") continue;
    if (op_member) return json::duplicate_member("op");
    op_member = &(*members)[i];
  }
  if (!op_member) return json::missing_member("op");
  auto tag = parse_span(parser, text, op_member->value);
  if (!tag) return std::move(tag).error();
  auto name = json::read_string(*tag);
  if (!name) return std::move(name).error();
  const auto found = std::find(std::begin(OP_NAMES), std::end(OP_NAMES), *name);
  if (found == std::end(OP_NAMES)) return json::unknown_variant(*name, OP_NAMES);

  WalRecord record;
  record.op = static_cast<WalRecord::Op>(found - std::begin(OP_NAMES));
  const bool is_delete = record.op == WalRecord::Op::kDelete;
  const std::string_view payload_key = is_delete ? "ids" : "docs";
  const json::MemberSpan* payload = nullptr;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == payload_key) {
      if (payload) return json::duplicate_member(payload_key);
      payload = &(*members)[i];
    } else if (keys[i] != "op") {
      // Skipped, but it must be JSON, as in a whole parse.
      auto other = parse_span(parser, text, (*members)[i].value);
      if (!other) return std::move(other).error();
    }
  }
  if (!payload) return json::missing_member(payload_key);
  const std::string_view value =
      text.substr(payload->value.begin, payload->value.end - payload->value.begin);
  if (is_delete) {
    TARN_RETURN_IF_ERROR(read_ids_in_pieces(parser, value, chunk_bytes, record.ids));
  } else {
    model::DocArrayOptions options;
    options.chunk_bytes = chunk_bytes;
    options.arenas = &record.arenas.list;
    auto docs = model::read_doc_array(value, options);
    if (!docs) return std::move(docs).error();
    record.docs = std::move(docs).value();
  }
  return record;
}

}  // namespace

Result<WalRecord> parse_wal_record(json::Parser& parser, std::string_view text,
                                   size_t whole_parse_max) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  // Only an object can be a record; anything else fails the same either way.
  if (text.size() > whole_parse_max && first != std::string_view::npos && text[first] == '{') {
    return read_in_pieces(parser, text, std::max<size_t>(whole_parse_max, 1));
  }
  auto root = parser.parse(text);
  if (!root) return std::move(root).error();
  return read_wal_record(*root);
}

}  // namespace tarn_core::engine::persistence
