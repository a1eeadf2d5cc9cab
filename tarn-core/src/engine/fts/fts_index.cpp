#include "engine/fts/fts_index.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "engine/fts/bm25.h"
#include "engine/simd/kernels.h"

namespace tarn_core::engine::fts {
namespace {

// The document's text in `field`, or nullptr when it holds no string.
const std::string* field_text(const model::Doc& doc, std::string_view field) {
  const model::JsonValue* value = doc.field(field);
  if (!value || !value->is_string()) return nullptr;
  return &value->get_ref<const std::string&>();
}

// Inserts `seq` into an ascending list; appending is the common case.
void insert_sorted(std::vector<uint32_t>& list, uint32_t seq) {
  if (list.empty() || list.back() < seq) {
    list.push_back(seq);
  } else {
    list.insert(std::upper_bound(list.begin(), list.end(), seq), seq);
  }
}

// Removes one occurrence of `seq` from an ascending list, if present.
void erase_one(std::vector<uint32_t>& list, uint32_t seq) {
  const auto it = std::lower_bound(list.begin(), list.end(), seq);
  if (it != list.end() && *it == seq) list.erase(it);
}

}  // namespace

void FtsIndex::count_terms(const std::vector<std::string>& tokens,
                           std::vector<std::string_view>& scratch, std::vector<TermCount>& counts) {
  counts.clear();
  scratch.assign(tokens.begin(), tokens.end());
  std::sort(scratch.begin(), scratch.end());
  for (size_t i = 0; i < scratch.size();) {
    size_t j = i + 1;
    while (j < scratch.size() && scratch[j] == scratch[i]) ++j;
    counts.push_back({scratch[i], static_cast<uint32_t>(j - i)});
    i = j;
  }
}

uint32_t FtsIndex::slot_for(std::string_view id, bool* existed) {
  if (const uint32_t slot = find_slot(id); slot != NONE) {
    if (existed) *existed = true;
    return slot;
  }
  if (existed) *existed = false;
  uint32_t slot;
  if (!free_slots_.empty()) {
    slot = free_slots_.back();
    free_slots_.pop_back();
  } else {
    slot = static_cast<uint32_t>(ids_.size());
    ids_.emplace_back();
  }
  ids_[slot].in_use = true;
  ids_[slot].id = std::string(id);
  slot_of_id_.insert(id, slot);
  return slot;
}

void FtsIndex::release_if_unused(uint32_t slot) {
  IdEntry& e = ids_[slot];
  if (!e.in_use || e.seq || e.doc_len || e.seq_to_id_count != 0 || !e.live_refs.empty()) return;
  slot_of_id_.erase(e.id, [this](uint32_t s) -> std::string_view { return ids_[s].id; });
  if (e.irregular) irregular_.erase(slot);
  e = IdEntry{};
  free_slots_.push_back(slot);
}

void FtsIndex::set_seq_owner(uint32_t seq, uint32_t slot) {
  ++ids_[slot].seq_to_id_count;
  if (ids_[slot].irregular) insert_sorted(irregular_.at(slot), seq);
  const uint32_t previous = seq_to_slot_.set(seq, slot);
  if (previous == NONE) return;
  --ids_[previous].seq_to_id_count;
  if (ids_[previous].irregular) erase_one(irregular_.at(previous), seq);
  release_if_unused(previous);
}

void FtsIndex::erase_seq_owner(uint32_t seq) {
  const uint32_t slot = seq_to_slot_.erase(seq);
  if (slot == NONE) return;
  --ids_[slot].seq_to_id_count;
  if (ids_[slot].irregular) erase_one(irregular_.at(slot), seq);
  release_if_unused(slot);
}

uint32_t FtsIndex::new_ref(uint32_t slot, uint32_t seq) {
  const auto ref = static_cast<uint32_t>(ref_owner_.size());
  const IdEntry& e = ids_[slot];
  ref_owner_.push_back(slot);
  ref_live_.push_back(0);
  ref_dl_.push_back(e.doc_len.value_or(0));
  ref_seq_.push_back(seq);
  ref_irregular_.push_back(e.irregular);
  return ref;
}

void FtsIndex::mark_irregular(uint32_t slot) {
  IdEntry& e = ids_[slot];
  if (e.irregular) return;
  e.irregular = true;
  std::vector<uint32_t> named;
  if (e.seq_to_id_count != 0) {
    // A regular id is named in seq_to_id by its id_to_seq entry alone.
    assert(e.seq_to_id_count == 1 && e.seq && seq_to_slot_.find(*e.seq) == slot);
    named.push_back(*e.seq);
  }
  irregular_.emplace(slot, std::move(named));
  for (const uint32_t ref : e.live_refs) ref_irregular_[ref] = 1;
}

void FtsIndex::append_to_blocks(Term& term, const Posting& p) const {
  if (term.blocks.empty() || term.blocks.back().appended == BLOCK_SIZE) {
    term.blocks.push_back({p.ref, NONE, NONE, 0, 0, 0, 0});
  }
  Block& b = term.blocks.back();
  b.last_ref = p.ref;
  ++b.appended;
  const uint32_t dl = ref_dl_[p.ref];
  if (p.tf == 1) {
    b.min_dl_1 = std::min(b.min_dl_1, dl);
  } else if (p.tf == 2) {
    b.min_dl_2 = std::min(b.min_dl_2, dl);
  } else if (p.tf != 0) {  // a frequency of 0 adds nothing
    b.max_tf = std::max(b.max_tf, p.tf);
    if (b.ratio_tf == 0 || uint64_t{dl} * b.ratio_tf < uint64_t{b.ratio_dl} * p.tf) {
      b.ratio_dl = dl;
      b.ratio_tf = p.tf;
    }
  }
}

void FtsIndex::rebuild_blocks(Term& term) const {
  term.blocks.clear();
  term.blocks.reserve(term.postings.size() / BLOCK_SIZE + 1);
  for (const Posting& p : term.postings) append_to_blocks(term, p);
}

void FtsIndex::add_terms(uint32_t slot, uint32_t seq, const std::vector<TermCount>& counts) {
  const uint32_t ref = new_ref(slot, seq);
  for (const TermCount& c : counts) {
    auto it = terms_.find(c.term);
    if (it == terms_.end()) it = terms_.emplace(std::string(c.term), Term{}).first;
    Term& t = it->second;
    if (!t.in_postings) ++terms_in_postings_;
    if (!t.in_post_idx) ++terms_in_post_idx_;
    t.in_postings = t.in_post_idx = t.in_df = true;
    ++t.df;
    // The newest ref is the largest, so appending keeps the list ascending.
    t.postings.push_back({ref, c.tf});
    append_to_blocks(t, t.postings.back());
    insert_sorted(t.post_idx, seq);
  }
  ref_live_[ref] = static_cast<uint32_t>(counts.size());
  // A document without words is listed too: its removal finds it there and
  // takes only its own number and length, whatever else shares the id.
  ids_[slot].live_refs.push_back(ref);
}

void FtsIndex::derive_query_state() {
  irregular_.clear();

  // An id is regular when it has one reference, is named in seq_to_id by
  // its id_to_seq entry alone, and that number is in post_idx under every
  // term where the id has a posting.
  for (uint32_t slot = 0; slot < ids_.size(); ++slot) {
    IdEntry& e = ids_[slot];
    if (!e.in_use) continue;
    const bool one_ref = e.live_refs.end() - e.live_refs.begin() <= 1;
    const bool named_by_seq = e.seq_to_id_count == 0 || (e.seq_to_id_count == 1 && e.seq &&
                                                         seq_to_slot_.find(*e.seq) == slot);
    e.irregular = !one_ref || !named_by_seq;
  }
  for (auto& [key, t] : terms_) {
    for (const Posting& p : t.postings) {
      IdEntry& e = ids_[ref_owner_[p.ref]];
      if (e.irregular) continue;
      e.irregular = !t.in_post_idx || !e.seq || seq_to_slot_.find(*e.seq) != ref_owner_[p.ref] ||
                    !std::binary_search(t.post_idx.begin(), t.post_idx.end(), *e.seq);
    }
  }

  for (uint32_t slot = 0; slot < ids_.size(); ++slot) {
    if (ids_[slot].in_use && ids_[slot].irregular) irregular_[slot];
  }
  for (const auto& [seq, slot] : seq_to_slot_.sorted()) {
    if (ids_[slot].irregular) irregular_[slot].push_back(seq);
  }
  for (size_t ref = 0; ref < ref_owner_.size(); ++ref) {
    const IdEntry& owner = ids_[ref_owner_[ref]];
    ref_irregular_[ref] = owner.irregular;
    // Where the file's lists did not tell the documents apart, the one
    // reference of a regular id still holds exactly one document's entries,
    // under the id's number. (Without it, removing that document after
    // another joined its id would take every entry of its words from the id.)
    if (ref_seq_[ref] == NONE && !owner.irregular) ref_seq_[ref] = owner.seq.value_or(NONE);
  }
  for (auto& [key, t] : terms_) rebuild_blocks(t);
}

FtsIndex FtsIndex::build(std::span<const model::Doc> docs, std::string_view field,
                         std::string_view tokenizer) {
  FtsIndex index;
  index.tokenizer_ = std::string(tokenizer);
  index.kind_ = tokenizer_kind(tokenizer);
  std::vector<std::string> tokens;
  std::vector<std::string_view> scratch;
  std::vector<TermCount> counts;
  uint64_t total = 0;
  uint32_t seq = 0;
  for (const model::Doc& doc : docs) {
    const std::string* text = field_text(doc, field);
    if (!text) continue;
    tokens.clear();
    tokenize(*text, index.kind_, tokens);
    bool seen;
    const uint32_t slot = index.slot_for(doc.id, &seen);
    if (seen) index.mark_irregular(slot);  // a second document under the id
    IdEntry& e = index.ids_[slot];
    e.seq = seq;
    e.doc_len = static_cast<uint32_t>(tokens.size());
    index.set_seq_owner(seq, slot);
    total += tokens.size();
    count_terms(tokens, scratch, counts);
    index.add_terms(slot, seq, counts);
    ++seq;
  }
  index.doc_count_ = seq;
  index.next_seq_ = seq;
  index.avg_doc_len_ = seq == 0 ? 0.0f : static_cast<float>(total) / static_cast<float>(seq);
  return index;
}

void FtsIndex::add_doc(const model::Doc& doc, std::string_view field) {
  const std::string* text = field_text(doc, field);
  if (!text) return;
  std::vector<std::string> tokens;
  tokenize(*text, kind_, tokens);
  const uint32_t seq = next_seq_++;  // 2^32 additions to one index are out of scope
  bool seen;
  const uint32_t slot = slot_for(doc.id, &seen);
  if (seen) mark_irregular(slot);  // a second document under the id
  // A number still named in seq_to_id (only a file can make next_seq that
  // low) moves to this id, and its earlier owner loses it.
  if (const uint32_t owner = seq_to_slot_.find(seq); owner != NONE && owner != slot) {
    mark_irregular(owner);
  }
  // An earlier sequence number of the same id keeps its seq_to_id entry.
  ids_[slot].seq = seq;
  set_seq_owner(seq, slot);

  const uint64_t n = doc_count_;
  doc_count_ = n + 1;
  const auto len = static_cast<uint32_t>(tokens.size());
  avg_doc_len_ =
      (avg_doc_len_ * static_cast<float>(n) + static_cast<float>(len)) / static_cast<float>(n + 1);
  ids_[slot].doc_len = len;

  std::vector<std::string_view> scratch;
  std::vector<TermCount> counts;
  count_terms(tokens, scratch, counts);
  add_terms(slot, seq, counts);
}

void FtsIndex::uncount(uint32_t len) {
  if (doc_count_ == 0) {
    avg_doc_len_ = 0.0f;
    return;
  }
  const uint64_t n = doc_count_;
  doc_count_ = n - 1;
  avg_doc_len_ = n == 1 ? 0.0f
                        : (avg_doc_len_ * static_cast<float>(n) - static_cast<float>(len)) /
                              static_cast<float>(n - 1);
}

void FtsIndex::remove_doc(std::string_view id, const model::Doc& doc, std::string_view field) {
  const std::string* text = field_text(doc, field);
  if (!text) return;
  std::vector<std::string> tokens;
  tokenize(*text, kind_, tokens);
  std::vector<std::string_view> scratch;
  std::vector<TermCount> counts;
  count_terms(tokens, scratch, counts);

  const uint32_t slot = find_slot(id);
  // A regular id stands for one document: everything it holds goes below.
  // Under an irregular one (several documents, as a rule) the document's
  // own reference is looked for, so that the other documents keep their
  // entries: removing every entry of its words from the id would lose a
  // word another document of the id holds, and the id's number from the
  // word lists of that document.
  if (slot != NONE && ids_[slot].irregular) {
    const auto len = static_cast<uint32_t>(tokens.size());
    if (const uint32_t ref = ref_of_document(slot, counts, len); ref != NONE) {
      remove_document(slot, ref, counts, len);
      return;
    }
  }

  std::optional<uint32_t> seq;
  if (slot != NONE) {
    IdEntry& e = ids_[slot];
    seq = std::exchange(e.seq, std::nullopt);
    // Only a file can give the id a number that names another id; that id
    // loses its number and its place in post_idx.
    if (const uint32_t owner = seq ? seq_to_slot_.find(*seq) : NONE;
        owner != NONE && owner != slot) {
      mark_irregular(owner);
    }
    if (const std::optional<uint32_t> len = std::exchange(e.doc_len, std::nullopt)) uncount(*len);
  }

  for (const TermCount& c : counts) {
    const auto it = terms_.find(c.term);
    if (it == terms_.end()) continue;
    Term& t = it->second;
    if (slot != NONE && t.in_postings) {
      // Every entry of the id: one per live reference at most.
      for (const uint32_t ref : ids_[slot].live_refs) {
        const auto pos = std::lower_bound(t.postings.begin(), t.postings.end(), ref,
                                          [](const Posting& p, uint32_t r) { return p.ref < r; });
        if (pos != t.postings.end() && pos->ref == ref) {
          t.postings.erase(pos);
          --ref_live_[ref];
        }
      }
      // The blocks stay bounds; cut them afresh once they are mostly empty.
      if (t.blocks.size() > 2 * (t.postings.size() / BLOCK_SIZE + 1)) rebuild_blocks(t);
    }
    if (t.in_df && t.df > 0) --t.df;
    if (seq && t.in_post_idx) {
      const auto [lo, hi] = std::equal_range(t.post_idx.begin(), t.post_idx.end(), *seq);
      t.post_idx.erase(lo, hi);
    }
  }

  if (slot == NONE) return;
  // A document whose entries all went is gone, and so is a wordless one
  // whose number the id held: its number and length went above. Other
  // wordless documents of the id stay, each with its own number.
  ids_[slot].live_refs.erase_if([&](uint32_t ref) {
    const bool wordless = ref_seq_[ref] != NONE && ref_dl_[ref] == 0;
    return ref_live_[ref] == 0 && (!wordless || (seq && ref_seq_[ref] == *seq));
  });
  if (seq) erase_seq_owner(*seq);  // frees the slot when it was the last reference
  release_if_unused(slot);
  // Whatever the removal left (entries of another text, other numbers) no
  // longer forms one document.
  if (ids_[slot].in_use) mark_irregular(slot);
}

namespace {

// The posting of `ref` in `postings` (ascending refs), or nullptr.
//
// References of a term's postings are spread fairly evenly over the range
// of all references, so the position of `ref` is first guessed by
// interpolation and then found by doubling steps from the guess and a
// binary search within the last step: about one or two cache lines for a
// long list where a plain binary search would touch a dozen. Uneven lists
// cost no more than a binary search.
const FtsIndex::Posting* find_posting(std::span<const FtsIndex::Posting> postings, uint32_t ref) {
  const auto before = [](const FtsIndex::Posting& p, uint32_t r) { return p.ref < r; };
  if (postings.empty()) return nullptr;
  const uint32_t first = postings.front().ref;
  const uint32_t last = postings.back().ref;
  if (ref < first || ref > last) return nullptr;
  const size_t n = postings.size();
  size_t guess =
      last == first ? 0 : static_cast<size_t>(uint64_t{ref - first} * (n - 1) / (last - first));
  size_t lo, hi;  // the answer lies in [lo, hi)
  if (postings[guess].ref < ref) {
    size_t step = 1;
    while (guess + step < n && postings[guess + step].ref < ref) step *= 2;
    lo = guess + step / 2 + 1;
    hi = std::min(n, guess + step + 1);
  } else {
    size_t step = 1;
    while (step <= guess && postings[guess - step].ref >= ref) step *= 2;
    lo = step <= guess ? guess - step + 1 : 0;
    hi = guess - step / 2 + 1;
  }
  const auto pos =
      std::lower_bound(postings.begin() + static_cast<std::ptrdiff_t>(lo),
                       postings.begin() + static_cast<std::ptrdiff_t>(hi), ref, before);
  return pos != postings.end() && pos->ref == ref ? &*pos : nullptr;
}

}  // namespace

uint32_t FtsIndex::ref_of_document(uint32_t slot, const std::vector<TermCount>& counts,
                                   uint32_t len) const {
  for (const uint32_t ref : ids_[slot].live_refs) {
    // With the length it was written with, the postings left equal to the
    // counts are all it had: none of its entries is gone.
    if (ref_seq_[ref] == NONE || ref_dl_[ref] != len || ref_live_[ref] != counts.size()) continue;
    const bool same = std::all_of(counts.begin(), counts.end(), [&](const TermCount& c) {
      const auto it = terms_.find(c.term);
      if (it == terms_.end() || !it->second.in_postings) return false;
      const Posting* p = find_posting(it->second.postings, ref);
      return p != nullptr && p->tf == c.tf;
    });
    // Documents of one id with the same text hold the same entries; the
    // oldest reference goes.
    if (same) return ref;
  }
  return NONE;
}

void FtsIndex::remove_document(uint32_t slot, uint32_t ref, const std::vector<TermCount>& counts,
                               uint32_t len) {
  const uint32_t seq = ref_seq_[ref];
  for (const TermCount& c : counts) {
    Term& t = terms_.find(c.term)->second;  // ref_of_document found its posting
    const auto pos = std::lower_bound(t.postings.begin(), t.postings.end(), ref,
                                      [](const Posting& p, uint32_t r) { return p.ref < r; });
    t.postings.erase(pos);
    --ref_live_[ref];
    // The blocks stay bounds; cut them afresh once they are mostly empty.
    if (t.blocks.size() > 2 * (t.postings.size() / BLOCK_SIZE + 1)) rebuild_blocks(t);
    if (t.in_df && t.df > 0) --t.df;
    if (t.in_post_idx) {
      const auto [lo, hi] = std::equal_range(t.post_idx.begin(), t.post_idx.end(), seq);
      t.post_idx.erase(lo, hi);
    }
  }
  uncount(len);
  IdEntry& e = ids_[slot];
  e.live_refs.erase_if([&](uint32_t r) { return r == ref; });
  if (e.seq == seq) {
    // The id's number and length were this document's: those of the latest
    // document left under the id take their place.
    uint32_t latest = NONE;
    for (const uint32_t r : e.live_refs) {
      if (ref_seq_[r] != NONE && (latest == NONE || ref_seq_[r] > ref_seq_[latest])) latest = r;
    }
    e.seq = latest == NONE ? std::nullopt : std::optional(ref_seq_[latest]);
    e.doc_len = latest == NONE ? std::nullopt : std::optional(ref_dl_[latest]);
  }
  if (seq_to_slot_.find(seq) == slot) erase_seq_owner(seq);  // may free the slot
  release_if_unused(slot);
}

std::optional<uint32_t> FtsIndex::first_tf(const Term& term, const IdEntry& entry) {
  for (const uint32_t ref : entry.live_refs) {
    if (const Posting* p = find_posting(term.postings, ref)) return p->tf;
  }
  return std::nullopt;
}

double FtsIndex::bm25_score(std::string_view id, std::span<const std::string> terms,
                            bool require_all) const {
  const uint32_t slot = find_slot(id);
  const IdEntry* entry = slot == NONE ? nullptr : &ids_[slot];
  const double dl = entry && entry->doc_len ? static_cast<double>(*entry->doc_len) : 0.0;
  if (terms_in_postings_ == 0) return 0.0;
  const double norm = bm25::norm(dl, bm25::mean_length(avg_doc_len_));
  const auto total = static_cast<double>(doc_count_);

  double score = 0.0;
  for (const std::string& term : terms) {
    const auto it = terms_.find(term);
    const Term* t = it == terms_.end() ? nullptr : &it->second;
    std::optional<uint32_t> tf;
    if (t && t->in_postings && entry) tf = first_tf(*t, *entry);
    if (!tf) {
      if (require_all) return 0.0;
      continue;
    }
    const double n = t->in_df ? static_cast<double>(t->df) : 0.0;
    score += bm25::term(bm25::idf(total, n), static_cast<double>(*tf), norm);
  }
  return score;
}

bool FtsIndex::holds(std::string_view id, std::string_view term) const {
  const uint32_t slot = find_slot(id);
  if (slot == NONE) return false;
  const auto it = terms_.find(term);
  return it != terms_.end() && it->second.in_postings &&
         first_tf(it->second, ids_[slot]).has_value();
}

std::vector<std::string> FtsIndex::posting_candidates(std::span<const std::string> terms,
                                                      bool require_all) const {
  if (terms.empty() || terms_in_post_idx_ == 0) return {};
  std::vector<const std::vector<uint32_t>*> lists;
  lists.reserve(terms.size());
  for (const std::string& term : terms) {
    const auto it = terms_.find(term);
    if (it == terms_.end() || !it->second.in_post_idx) {
      if (require_all) return {};
      continue;
    }
    lists.push_back(&it->second.post_idx);
  }

  std::vector<uint32_t> seqs;
  if (require_all) {
    std::stable_sort(lists.begin(), lists.end(),
                     [](auto* a, auto* b) { return a->size() < b->size(); });
    seqs = *lists.front();
    for (size_t i = 1; i < lists.size() && !seqs.empty(); ++i) {
      seqs = simd::intersect_sorted_u32(seqs, *lists[i]);
    }
  } else {
    std::vector<uint32_t> merged;
    for (const auto* list : lists) {
      merged.clear();
      merged.reserve(seqs.size() + list->size());
      std::set_union(seqs.begin(), seqs.end(), list->begin(), list->end(),
                     std::back_inserter(merged));
      seqs.swap(merged);
    }
  }
  seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());

  // Sorting by bytes compares the first eight bytes as one big-endian number
  // (zero-padded, so the order is the same) and whole ids only on a tie.
  struct Found {
    uint64_t prefix;
    const std::string* id;
  };
  std::vector<Found> found;
  found.reserve(seqs.size());
  for (const uint32_t seq : seqs) {
    const uint32_t slot = seq_to_slot_.find(seq);
    if (slot == NONE) continue;
    const std::string& id = ids_[slot].id;
    uint64_t prefix = 0;
    for (size_t i = 0; i < 8; ++i) {
      prefix = (prefix << 8) | (i < id.size() ? static_cast<uint8_t>(id[i]) : 0u);
    }
    found.push_back({prefix, &id});
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.prefix != b.prefix ? a.prefix < b.prefix : *a.id < *b.id;
  });
  std::vector<std::string> ids;
  ids.reserve(found.size());
  const std::string* previous = nullptr;
  for (const Found& f : found) {
    // Two sequence numbers of one id (a document added twice) give one
    // candidate; an id has one slot, so equal ids are the same string.
    if (f.id != previous) ids.push_back(*f.id);
    previous = f.id;
  }
  return ids;
}

}  // namespace tarn_core::engine::fts
