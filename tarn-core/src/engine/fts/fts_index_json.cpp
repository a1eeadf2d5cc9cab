// The JSON form of FtsIndex (grammar in fts_index.h).
#include <algorithm>
#include <charconv>

#include "engine/fts/fts_index.h"
#include "unicode/debug_quote.h"

namespace tarn_core::engine::fts {
namespace {

constexpr std::string_view MEMBERS[] = {"tokenizer", "postings",  "post_idx",  "next_seq",
                                        "id_to_seq", "seq_to_id", "doc_count", "avg_doc_len",
                                        "df",        "doc_lens"};
enum Member : size_t {
  TOKENIZER,
  POSTINGS,
  POST_IDX,
  NEXT_SEQ,
  ID_TO_SEQ,
  SEQ_TO_ID,
  DOC_COUNT,
  AVG_DOC_LEN,
  DF,
  DOC_LENS
};
constexpr json::RecordShape RECORD{"FtsIndex", MEMBERS, (uint64_t{1} << 10) - 1};

// A "seq_to_id" key: decimal digits only, at most 32 bits.
std::optional<uint32_t> parse_seq_key(std::string_view key) {
  uint32_t value = 0;
  if (key.empty() || key.front() < '0' || key.front() > '9') return std::nullopt;
  const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), value);
  if (ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return value;
}

// Reads a map of unsigned 32-bit values, calling `put(key, value)` for each.
template <class Put>
Result<void> read_u32_map(json::Element e, Put put) {
  return json::read_map(e, [&](std::string_view key, json::Element v) -> Result<void> {
    auto value = json::read_u32(v);
    if (!value) return std::move(value).error();
    put(key, *value);
    return ok();
  });
}

}  // namespace

void write_json(json::Writer& w, const FtsIndex& index) {
  using TermEntry = std::pair<const std::string, FtsIndex::Term>;
  std::vector<const TermEntry*> terms;
  terms.reserve(index.terms_.size());
  for (const TermEntry& t : index.terms_) terms.push_back(&t);
  std::sort(terms.begin(), terms.end(), [](auto* a, auto* b) { return a->first < b->first; });

  std::vector<const FtsIndex::IdEntry*> ids;
  for (const FtsIndex::IdEntry& e : index.ids_) {
    if (e.in_use) ids.push_back(&e);
  }
  std::sort(ids.begin(), ids.end(), [](auto* a, auto* b) { return a->id < b->id; });

  const std::vector<std::pair<uint32_t, uint32_t>> seqs = index.seq_to_slot_.sorted();

  const auto term_map = [&](std::string_view key, bool FtsIndex::Term::*present, auto write) {
    w.key(key);
    w.begin_object();
    for (const TermEntry* t : terms) {
      if (!(t->second.*present)) continue;
      w.key(t->first);
      write(t->second);
    }
    w.end_object();
  };

  const auto id_map = [&](std::string_view key, std::optional<uint32_t> FtsIndex::IdEntry::*value) {
    w.key(key);
    w.begin_object();
    for (const FtsIndex::IdEntry* e : ids) {
      if (!(e->*value)) continue;
      w.key(e->id);
      w.u64(*(e->*value));
    }
    w.end_object();
  };

  w.begin_object();
  w.key("tokenizer");
  w.string(index.tokenizer_);
  term_map("postings", &FtsIndex::Term::in_postings, [&](const FtsIndex::Term& t) {
    w.begin_array();
    for (const FtsIndex::Posting& p : t.postings) {
      w.begin_array();
      w.string(index.ids_[index.ref_owner_[p.ref]].id);
      w.u64(p.tf);
      w.end_array();
    }
    w.end_array();
  });
  term_map("post_idx", &FtsIndex::Term::in_post_idx, [&](const FtsIndex::Term& t) {
    w.begin_array();
    for (const uint32_t seq : t.post_idx) w.u64(seq);
    w.end_array();
  });
  w.key("next_seq");
  w.u64(index.next_seq_);
  id_map("id_to_seq", &FtsIndex::IdEntry::seq);
  w.key("seq_to_id");
  w.begin_object();
  for (const auto& [seq, slot] : seqs) {
    w.key(std::to_string(seq));
    w.string(index.ids_[slot].id);
  }
  w.end_object();
  w.key("doc_count");
  w.u64(index.doc_count_);
  w.key("avg_doc_len");
  w.f32(index.avg_doc_len_);
  term_map("df", &FtsIndex::Term::in_df, [&](const FtsIndex::Term& t) { w.u64(t.df); });
  id_map("doc_lens", &FtsIndex::IdEntry::doc_len);
  w.end_object();
}

bool operator==(const FtsIndex& a, const FtsIndex& b) {
  std::string text_a, text_b;
  json::Writer wa(text_a), wb(text_b);
  write_json(wa, a);
  write_json(wb, b);
  return text_a == text_b;
}

Result<FtsIndex> read_fts_index(json::Element e) {
  // Members may come in any order and the maps refer to each other, so the
  // elements are kept first and decoded once all are known.
  json::Element member[std::size(MEMBERS)];
  TARN_RETURN_IF_ERROR(json::read_record(e, RECORD, [&](size_t i, json::Element v) -> Result<void> {
    member[i] = v;
    return ok();
  }));

  FtsIndex index;
  TARN_RETURN_IF_ERROR(json::read_string(member[TOKENIZER], index.tokenizer_));
  index.kind_ = tokenizer_kind(index.tokenizer_);
  auto next_seq = json::read_u32(member[NEXT_SEQ]);
  if (!next_seq) return std::move(next_seq).error();
  index.next_seq_ = *next_seq;
  auto doc_count = json::read_u64(member[DOC_COUNT]);
  if (!doc_count) return std::move(doc_count).error();
  index.doc_count_ = *doc_count;
  auto avg = json::read_f32(member[AVG_DOC_LEN]);
  if (!avg) return std::move(avg).error();
  index.avg_doc_len_ = *avg;

  TARN_RETURN_IF_ERROR(read_u32_map(member[ID_TO_SEQ], [&](std::string_view id, uint32_t seq) {
    index.ids_[index.slot_for(id)].seq = seq;
  }));
  TARN_RETURN_IF_ERROR(read_u32_map(member[DOC_LENS], [&](std::string_view id, uint32_t len) {
    index.ids_[index.slot_for(id)].doc_len = len;
  }));
  TARN_RETURN_IF_ERROR(
      json::read_map(member[SEQ_TO_ID], [&](std::string_view key, json::Element v) -> Result<void> {
        const std::optional<uint32_t> seq = parse_seq_key(key);
        if (!seq) {
          return TarnError::invalid_argument("invalid value: " + unicode::debug_quote(key) +
                                             ", expected a sequence number");
        }
        auto id = json::read_string(v);
        if (!id) return std::move(id).error();
        index.set_seq_owner(*seq, index.slot_for(*id));
        return ok();
      }));

  // A term may be listed in any of the three term maps; a repeated key
  // replaces its earlier value.
  const auto term = [&](std::string_view key) -> FtsIndex::Term& {
    auto it = index.terms_.find(key);
    if (it == index.terms_.end())
      it = index.terms_.emplace(std::string(key), FtsIndex::Term{}).first;
    return it->second;
  };
  TARN_RETURN_IF_ERROR(read_u32_map(member[DF], [&](std::string_view key, uint32_t df) {
    FtsIndex::Term& t = term(key);
    t.df = df;
    t.in_df = true;
  }));
  TARN_RETURN_IF_ERROR(
      json::read_map(member[POST_IDX], [&](std::string_view key, json::Element v) -> Result<void> {
        std::vector<uint32_t> seqs;
        TARN_RETURN_IF_ERROR(json::read_array(v, [&](json::Element item) -> Result<void> {
          auto seq = json::read_u32(item);
          if (!seq) return std::move(seq).error();
          seqs.push_back(*seq);
          return ok();
        }));
        // Removal and intersection need ascending lists.
        if (!std::is_sorted(seqs.begin(), seqs.end())) std::sort(seqs.begin(), seqs.end());
        FtsIndex::Term& t = term(key);
        t.post_idx = std::move(seqs);
        t.in_post_idx = true;
        return ok();
      }));

  // Postings name ids; their references are assigned once every list is read.
  struct Entry {
    uint32_t slot;
    uint32_t tf;
  };
  std::vector<std::pair<FtsIndex::Term*, std::vector<Entry>>> lists;
  model::StringMap<size_t> list_of_term;  // a repeated term key replaces its list
  TARN_RETURN_IF_ERROR(
      json::read_map(member[POSTINGS], [&](std::string_view key, json::Element v) -> Result<void> {
        std::vector<Entry> entries;
        TARN_RETURN_IF_ERROR(json::read_array(v, [&](json::Element pair) -> Result<void> {
          Entry entry{};
          return json::read_tuple(pair, 2, "an [id, tf] pair",
                                  [&](size_t i, json::Element x) -> Result<void> {
                                    if (i == 0) {
                                      auto id = json::read_string(x);
                                      if (!id) return std::move(id).error();
                                      entry.slot = index.slot_for(*id);
                                      return ok();
                                    }
                                    auto tf = json::read_u32(x);
                                    if (!tf) return std::move(tf).error();
                                    entry.tf = *tf;
                                    entries.push_back(entry);
                                    return ok();
                                  });
        }));
        FtsIndex::Term& t = term(key);
        t.in_postings = true;
        const auto [it, inserted] = list_of_term.try_emplace(std::string(key), lists.size());
        if (inserted) {
          lists.emplace_back(&t, std::move(entries));
        } else {
          lists[it->second].second = std::move(entries);
        }
        return ok();
      }));

  // Documents. An index whose documents were added and removed one at a
  // time writes each term's entries in the order of its post_idx list, the
  // i-th entry being the document numbered by the i-th number, which
  // seq_to_id names under the entry's id; the documents are the numbers
  // seq_to_id names, all below next_seq, and the count is theirs; each id's
  // number and length are those of its latest document, and a document's
  // length is the sum of its frequencies. When the file reads so, every
  // document gets a reference of its own, in number order, with its number
  // and length, also where several share an id or one has no words: a
  // removal then takes out exactly its own document. (Read by id instead,
  // the documents of a repeated id could not be told apart: removing one
  // took every entry of its words from the id with its number and length,
  // and removing the next found no number or length left to take, so the
  // count kept a document that had gone.)
  const std::vector<std::pair<uint32_t, uint32_t>> named = index.seq_to_slot_.sorted();
  SeqMap position;  // sequence number -> its place in `named`
  for (size_t d = 0; d < named.size(); ++d) position.set(named[d].first, static_cast<uint32_t>(d));
  std::vector<uint64_t> doc_len(named.size(), 0);
  bool by_document =
      index.doc_count_ == named.size() && (named.empty() || named.back().first < index.next_seq_);
  size_t lined_up = 0;  // entries matched with a number
  for (const auto& [t, entries] : lists) {
    if (!by_document) break;
    by_document = entries.size() == t->post_idx.size();
    for (size_t i = 0; i < entries.size() && by_document; ++i) {
      const uint32_t seq = t->post_idx[i];
      const uint32_t d = position.find(seq);
      by_document = (i == 0 || t->post_idx[i - 1] < seq) && d != SeqMap::NONE &&
                    named[d].second == entries[i].slot && entries[i].tf != 0;
      if (by_document) doc_len[d] += entries[i].tf;
    }
    lined_up += entries.size();
  }
  if (by_document) {
    // A number in post_idx under a term without postings names no entry.
    size_t listed = 0;
    for (const auto& [key, t] : index.terms_) listed += t.post_idx.size();
    by_document = listed == lined_up;
  }
  if (by_document) {
    std::vector<uint32_t> latest(index.ids_.size(), SeqMap::NONE);  // slot -> place in `named`
    for (size_t d = 0; d < named.size(); ++d) latest[named[d].second] = static_cast<uint32_t>(d);
    for (uint32_t slot = 0; slot < index.ids_.size() && by_document; ++slot) {
      const FtsIndex::IdEntry& e = index.ids_[slot];
      const uint32_t d = latest[slot];
      by_document = !e.in_use || (d == SeqMap::NONE ? !e.seq && !e.doc_len
                                                    : e.seq == named[d].first && e.doc_len &&
                                                          *e.doc_len == doc_len[d]);
    }
    for (size_t d = 0; d < named.size() && by_document; ++d) {
      by_document = doc_len[d] <= UINT32_MAX;
    }
  }
  if (by_document) {
    std::vector<uint32_t> ref_of(named.size());
    for (size_t d = 0; d < named.size(); ++d) {
      const auto [seq, slot] = named[d];
      ref_of[d] = index.new_ref(slot, seq);
      index.ref_dl_[ref_of[d]] = static_cast<uint32_t>(doc_len[d]);
      index.ids_[slot].live_refs.push_back(ref_of[d]);
    }
    for (auto& [t, entries] : lists) {
      t->postings.reserve(entries.size());
      for (size_t i = 0; i < entries.size(); ++i) {
        const uint32_t ref = ref_of[position.find(t->post_idx[i])];
        t->postings.push_back({ref, entries[i].tf});
        ++index.ref_live_[ref];
      }
    }
    lists.clear();
  }

  // Otherwise, by id. In an index written from ordinary use, every posted
  // id has a sequence number and each list follows sequence order with each
  // id once: then one reference per id, ranked by sequence number,
  // reproduces the lists. Otherwise each entry gets a reference of its own,
  // which keeps every list's order exactly; which document wrote an entry
  // is then known only for a regular id (derive_query_state).
  bool per_id = true;
  for (const auto& [t, entries] : lists) {
    for (size_t i = 0; i < entries.size() && per_id; ++i) {
      const auto& seq = index.ids_[entries[i].slot].seq;
      per_id = seq && (i == 0 || *index.ids_[entries[i - 1].slot].seq < *seq);
    }
    if (!per_id) break;
  }
  std::vector<uint32_t> ref_of_slot(index.ids_.size(), FtsIndex::NONE);
  if (per_id) {
    std::vector<uint32_t> posted;
    for (const auto& [t, entries] : lists) {
      for (const Entry& en : entries) {
        if (ref_of_slot[en.slot] == FtsIndex::NONE) {
          ref_of_slot[en.slot] = 0;
          posted.push_back(en.slot);
        }
      }
    }
    std::sort(posted.begin(), posted.end(), [&](uint32_t a, uint32_t b) {
      return std::pair(*index.ids_[a].seq, a) < std::pair(*index.ids_[b].seq, b);
    });
    for (const uint32_t slot : posted) {
      // Which document each reference stands for is settled below
      // (derive_query_state).
      ref_of_slot[slot] = index.new_ref(slot, FtsIndex::NONE);
      index.ids_[slot].live_refs.push_back(ref_of_slot[slot]);
    }
  }
  for (auto& [t, entries] : lists) {
    t->postings.reserve(entries.size());
    for (const Entry& en : entries) {
      uint32_t ref = ref_of_slot[en.slot];
      if (!per_id) {
        ref = index.new_ref(en.slot, FtsIndex::NONE);
        index.ids_[en.slot].live_refs.push_back(ref);
      }
      t->postings.push_back({ref, en.tf});
      ++index.ref_live_[ref];
    }
  }

  for (const auto& [key, t] : index.terms_) {
    index.terms_in_postings_ += t.in_postings;
    index.terms_in_post_idx_ += t.in_post_idx;
  }
  // Ids named only by a replaced map entry refer to nothing any more.
  for (uint32_t slot = 0; slot < index.ids_.size(); ++slot) index.release_if_unused(slot);
  index.derive_query_state();
  return index;
}

}  // namespace tarn_core::engine::fts
