#include "engine/fts/fts_index.h"

#include <gtest/gtest.h>

#include "json/number.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace tarn_core::engine::fts {
namespace {

using model::Doc;
using Strings = std::vector<std::string>;

Doc text_doc(std::string id, std::optional<model::JsonValue> text) {
  Doc d;
  d.id = std::move(id);
  if (text) d.fields["t"] = std::move(*text);
  return d;
}

// The index's persisted form as a JSON value (object keys sorted, so map
// order does not matter when comparing).
model::JsonValue form(const FtsIndex& index) {
  std::string text;
  json::Writer w(text);
  write_json(w, index);
  return model::JsonValue::parse(text);
}

FtsIndex reload(const FtsIndex& index) {
  std::string text;
  json::Writer w(text);
  write_json(w, index);
  json::Parser parser;
  auto root = parser.parse(text);
  EXPECT_TRUE(root);
  auto back = read_fts_index(*root);
  EXPECT_TRUE(back) << back.error().message();
  return std::move(*back);
}

TEST(FtsIndexTest, BuildIndexesOnlyStringFields) {
  const std::vector<Doc> docs = {text_doc("a", std::nullopt), text_doc("b", 42),
                                 text_doc("c", "Hello, hello world")};
  const FtsIndex index = FtsIndex::build(docs, "t", "standard");
  EXPECT_EQ(index.doc_count(), 1u);
  EXPECT_EQ(index.next_seq(), 1u);
  EXPECT_EQ(index.avg_doc_len(), 3.0f);
  const auto f = form(index);
  EXPECT_EQ(f["id_to_seq"], model::JsonValue::parse(R"({"c": 0})"));
  EXPECT_EQ(f["postings"]["hello"], model::JsonValue::parse(R"([["c", 2]])"));
  EXPECT_EQ(f["doc_lens"], model::JsonValue::parse(R"({"c": 3})"));
}

TEST(FtsIndexTest, Bm25Figures) {
  const FtsIndex index =
      FtsIndex::build(std::vector<Doc>{text_doc("1", "x y"), text_doc("2", "x")}, "t", "standard");
  EXPECT_EQ(index.doc_count(), 2u);
  EXPECT_EQ(index.avg_doc_len(), 1.5f);
  const Strings y = {"y"}, xy = {"x", "y"}, yy = {"y", "y"};
  EXPECT_NEAR(index.bm25_score("1", y, true), 0.609970, 1e-6);
  EXPECT_EQ(index.bm25_score("1", y, true), std::log(2.0) * 2.2 / 2.5);
  EXPECT_NEAR(index.bm25_score("1", xy, true), 0.770412, 1e-6);
  EXPECT_EQ(index.bm25_score("2", xy, true), 0.0);
  EXPECT_NEAR(index.bm25_score("2", xy, false), 0.211109, 1e-6);
  EXPECT_EQ(index.bm25_score("1", yy, true), 2 * index.bm25_score("1", y, true));
  EXPECT_EQ(index.bm25_score("unknown", xy, false), 0.0);
}

TEST(FtsIndexTest, Candidates) {
  FtsIndex index = FtsIndex::build(
      std::vector<Doc>{text_doc("b", "x y"), text_doc("a10", "x"), text_doc("a9", "y z")}, "t",
      "standard");
  const auto candidates = [&](Strings terms, bool all) {
    return index.posting_candidates(terms, all);
  };
  EXPECT_EQ(candidates({"x", "y"}, true), (Strings{"b"}));
  EXPECT_EQ(candidates({"x", "y"}, false), (Strings{"a10", "a9", "b"}));
  EXPECT_EQ(candidates({"x", "nope"}, true), Strings{});
  EXPECT_EQ(candidates({"x", "nope", "z"}, false), (Strings{"a10", "a9", "b"}));
  EXPECT_EQ(candidates({}, false), Strings{});
  // A second document under an existing id: the id is one candidate.
  index.add_doc(text_doc("b", "x"), "t");
  EXPECT_EQ(candidates({"x"}, false), (Strings{"a10", "b"}));
  EXPECT_EQ(candidates({"x", "x"}, true), (Strings{"a10", "b"}));
}

TEST(FtsIndexTest, RemoveThenAddGivesANewSequenceNumber) {
  FtsIndex index =
      FtsIndex::build(std::vector<Doc>{text_doc("a", "x y"), text_doc("b", "y")}, "t", "standard");
  index.remove_doc("a", text_doc("a", "x y"), "t");
  index.add_doc(text_doc("a", "x y"), "t");
  const auto f = form(index);
  EXPECT_EQ(f["id_to_seq"], model::JsonValue::parse(R"({"a": 2, "b": 1})"));
  EXPECT_EQ(f["seq_to_id"], model::JsonValue::parse(R"({"1": "b", "2": "a"})"));
  EXPECT_EQ(f["post_idx"], model::JsonValue::parse(R"({"x": [2], "y": [1, 2]})"));
  EXPECT_EQ(f["postings"]["y"], model::JsonValue::parse(R"([["b", 1], ["a", 1]])"));
  EXPECT_EQ(index.next_seq(), 3u);

  // Removing every document: counts and mean go to 0, next_seq stays, the
  // emptied lists and zero counts stay under their terms.
  index.remove_doc("a", text_doc("a", "x y"), "t");
  index.remove_doc("b", text_doc("b", "y"), "t");
  EXPECT_EQ(index.doc_count(), 0u);
  EXPECT_EQ(index.avg_doc_len(), 0.0f);
  EXPECT_EQ(index.next_seq(), 3u);
  const auto g = form(index);
  EXPECT_EQ(g["postings"], model::JsonValue::parse(R"({"x": [], "y": []})"));
  EXPECT_EQ(g["df"], model::JsonValue::parse(R"({"x": 0, "y": 0})"));
  EXPECT_EQ(g["id_to_seq"], model::JsonValue::object());
  EXPECT_EQ(index.bm25_score("a", Strings{"x"}, false), 0.0);
}

// Histories of documents sharing an id, some of them with no words (an
// empty text, or separators only), some read back from the index's file
// between writes: each removal takes out exactly its own document, so the
// document count, the mean length, the id's number and length, and the word
// lists describe the documents left. (Removing a wordless document by the
// id took the number and length of another document of the id with it,
// and a document read back from the file was not told apart from the
// others of its id, so the count kept documents that had gone.)
TEST(FtsIndexTest, RemovingOneDocumentOfARepeatedIdTakesOnlyItsOwnContribution) {
  enum Kind { ADD, REMOVE, RELOAD };
  struct Step {
    Kind kind;
    const char* id = "";
    const char* text = nullptr;  // nullptr: the field holds no string
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* expected;  // members of the index's JSON form
  };
  const char* const NONE_LEFT =
      R"({"doc_count": 0, "avg_doc_len": 0.0, "id_to_seq": {}, "seq_to_id": {}, "doc_lens": {}})";
  const Case CASES[] = {
      {"two wordless documents of one id, both removed",
       {{ADD, "ab", ""}, {ADD, "ab", ", "}, {REMOVE, "ab", ", "}, {REMOVE, "ab", ""}},
       NONE_LEFT},
      {"a wordless document removed, the later one with words stays",
       {{ADD, "ab", ""}, {ADD, "ab", "x y"}, {REMOVE, "ab", ""}},
       R"({"doc_count": 1, "avg_doc_len": 2.0, "id_to_seq": {"ab": 1}, "seq_to_id": {"1": "ab"},
           "doc_lens": {"ab": 2}, "post_idx": {"x": [1], "y": [1]}})"},
      {"a wordless document removed, the earlier one with words stays",
       {{ADD, "ab", "x y"}, {ADD, "ab", " - "}, {REMOVE, "ab", " - "}},
       R"({"doc_count": 1, "avg_doc_len": 2.0, "id_to_seq": {"ab": 0}, "seq_to_id": {"0": "ab"},
           "doc_lens": {"ab": 2}, "post_idx": {"x": [0], "y": [0]}})"},
      {"the document with words removed, the wordless one stays",
       {{ADD, "ab", ""}, {ADD, "ab", "x y"}, {REMOVE, "ab", "x y"}},
       R"({"doc_count": 1, "avg_doc_len": 0.0, "id_to_seq": {"ab": 0}, "seq_to_id": {"0": "ab"},
           "doc_lens": {"ab": 0}, "post_idx": {"x": [], "y": []}})"},
      {"documents of one id read back from the file, then removed",
       {{ADD, "ab", "x"}, {ADD, "ab", "y"}, {RELOAD}, {REMOVE, "ab", "x"}, {REMOVE, "ab", "y"}},
       NONE_LEFT},
      {"read back from the file, the later document of an id removed",
       {{ADD, "ab", "x"}, {ADD, "ab", "y y"}, {RELOAD}, {REMOVE, "ab", "y y"}},
       R"({"doc_count": 1, "avg_doc_len": 1.0, "id_to_seq": {"ab": 0}, "seq_to_id": {"0": "ab"},
           "doc_lens": {"ab": 1}, "post_idx": {"x": [0], "y": []}})"},
      {"read back from the file, the wordless document of an id removed",
       {{ADD, "ab", "x"}, {ADD, "ab", ""}, {RELOAD}, {REMOVE, "ab", ""}},
       R"({"doc_count": 1, "avg_doc_len": 1.0, "id_to_seq": {"ab": 0}, "seq_to_id": {"0": "ab"},
           "doc_lens": {"ab": 1}, "post_idx": {"x": [0]}})"},
      // A collection inserts ab twice and a, replaces the first ab by one
      // without the field and deletes ab and a (every document of ab).
      {"replaced by a document without the field, then every document deleted",
       {{ADD, "ab", "x y"},
        {ADD, "ab", "blue"},
        {ADD, "a", "x y"},
        {RELOAD},
        {REMOVE, "ab", "x y"},
        {ADD, "ab", nullptr},
        {REMOVE, "ab", nullptr},
        {REMOVE, "ab", "blue"},
        {REMOVE, "a", "x y"}},
       NONE_LEFT},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    FtsIndex index = FtsIndex::build({}, "t", "standard");
    const auto doc_of = [](const Step& s) {
      return text_doc(s.id, s.text ? std::optional<model::JsonValue>(s.text) : std::nullopt);
    };
    for (const Step& s : c.steps) {
      if (s.kind == ADD) index.add_doc(doc_of(s), "t");
      if (s.kind == REMOVE) index.remove_doc(s.id, doc_of(s), "t");
      if (s.kind == RELOAD) index = reload(index);
    }
    const model::JsonValue got = form(index);
    const model::JsonValue expected = model::JsonValue::parse(c.expected);
    for (const auto& [key, value] : expected.items()) EXPECT_EQ(got[key], value) << key;
  }
}

// A literal model of the index: the ten maps updated step by step with
// linear scans, as the record is defined. The index must match it in every
// figure, through any history, including documents that share an id.
// Entries remember the document that wrote them, so a document removed
// takes only its own entries, number and length, whatever other documents
// share its id, as long as its entries are all there; a document without
// words is one too (a removal with a text never stored takes every entry
// of its words under the id, with the id's number and length). Read back
// from a file whose lists line up with its numbers, every document is
// known again; from another, entries are known to be one document's only
// under a regular id (read_back).
struct Model {
  struct Entry {
    std::string id;
    uint32_t tf;
    std::optional<uint32_t> seq;  // the document that wrote it, when known
  };
  struct Document {
    std::string id;
    uint32_t seq;
    std::map<std::string, uint32_t> counts;
    uint32_t len;
    bool present = true;  // not removed, and not emptied by a removal with another text
  };
  std::map<std::string, std::vector<Entry>> postings;
  std::vector<Document> documents;  // every add, in order
  std::map<std::string, std::vector<uint32_t>> post_idx;
  uint32_t next_seq = 0;
  std::map<std::string, uint32_t> id_to_seq;
  std::map<uint32_t, std::string> seq_to_id;
  uint64_t doc_count = 0;
  float avg_doc_len = 0.0f;
  std::map<std::string, uint32_t> df;
  std::map<std::string, uint32_t> doc_lens;

  static std::map<std::string, uint32_t> counts(const std::string& text) {
    std::map<std::string, uint32_t> c;
    for (auto& t : tokenize_with(text, "standard")) ++c[t];
    return c;
  }

  void add(const std::string& id, const std::string& text) {
    const auto tokens = tokenize_with(text, "standard");
    const uint32_t seq = next_seq++;
    id_to_seq[id] = seq;
    seq_to_id[seq] = id;
    const uint64_t n = doc_count;
    doc_count = n + 1;
    avg_doc_len = (avg_doc_len * static_cast<float>(n) + static_cast<float>(tokens.size())) /
                  static_cast<float>(n + 1);
    doc_lens[id] = static_cast<uint32_t>(tokens.size());
    for (const auto& [term, tf] : counts(text)) {
      df[term] += 1;
      postings[term].push_back({id, tf, seq});
      post_idx[term].push_back(seq);
    }
    documents.push_back({id, seq, counts(text), static_cast<uint32_t>(tokens.size())});
  }

  // Entries of document `d` left, and whether they are all its terms.
  size_t entries_left(const Document& d) const {
    size_t n = 0;
    for (const auto& [term, list] : postings) {
      for (const Entry& e : list) n += e.id == d.id && e.seq == d.seq;
    }
    return n;
  }
  bool intact(const Document& d) const {
    if (entries_left(d) != d.counts.size()) return false;
    for (const auto& [term, tf] : d.counts) {
      const auto p = postings.find(term);
      if (p == postings.end()) return false;
      if (std::none_of(p->second.begin(), p->second.end(), [&](const Entry& e) {
            return e.id == d.id && e.seq == d.seq && e.tf == tf;
          })) {
        return false;
      }
    }
    return true;
  }

  void uncount(uint32_t len) {
    if (doc_count == 0) {
      avg_doc_len = 0.0f;
      return;
    }
    const uint64_t n = doc_count;
    doc_count = n - 1;
    avg_doc_len = n == 1 ? 0.0f
                         : (avg_doc_len * static_cast<float>(n) - static_cast<float>(len)) /
                               static_cast<float>(n - 1);
  }

  // Removes exactly the entries of the first document of `id` with these
  // counts whose entries are all there. (For an id of one document, as in a
  // collection without repeated ids, this is what the removal below does.)
  bool remove_own(const std::string& id, const std::map<std::string, uint32_t>& c) {
    const auto of_id = [&](const Document& d) { return d.id == id && d.present; };
    uint32_t len = 0;
    for (const auto& [term, tf] : c) len += tf;
    const auto it = std::find_if(documents.begin(), documents.end(), [&](const Document& d) {
      return of_id(d) && d.counts == c && d.len == len && intact(d);
    });
    if (it == documents.end()) return false;
    it->present = false;
    const Document d = *it;
    for (const auto& [term, tf] : c) {
      std::erase_if(postings[term], [&](const Entry& e) { return e.id == id && e.seq == d.seq; });
      if (auto f = df.find(term); f != df.end() && f->second > 0) --f->second;
      if (auto p = post_idx.find(term); p != post_idx.end()) std::erase(p->second, d.seq);
    }
    uncount(d.len);
    if (auto own = id_to_seq.find(id); own != id_to_seq.end() && own->second == d.seq) {
      const Document* latest = nullptr;
      for (const Document& other : documents) {
        if (of_id(other) && (!latest || other.seq > latest->seq)) latest = &other;
      }
      if (latest) {
        own->second = latest->seq;
        doc_lens[id] = latest->len;
      } else {
        id_to_seq.erase(own);
        doc_lens.erase(id);
      }
    }
    if (auto named = seq_to_id.find(d.seq); named != seq_to_id.end() && named->second == id) {
      seq_to_id.erase(named);
    }
    return true;
  }

  // Read back from a file. Each id's entries get one reference when every
  // term lists its ids once each, in ascending order of their numbers, and
  // every listed id has a number; otherwise one reference per entry. An id
  // is regular when it has one reference, seq_to_id names it by its own
  // number alone (or not at all), and that number is in post_idx under each
  // term it has an entry for: its entries are then one document's, of the
  // id's number and length. Other entries belong to no known document.
  void read_back() {
    if (read_back_by_document()) return;
    bool per_id = true;
    for (const auto& [term, list] : postings) {
      for (size_t i = 0; i < list.size() && per_id; ++i) {
        const auto seq = id_to_seq.find(list[i].id);
        per_id = seq != id_to_seq.end() && (i == 0 || id_to_seq.at(list[i - 1].id) < seq->second);
      }
    }
    std::map<std::string, std::map<std::string, uint32_t>> entries_of;  // id -> term -> tf
    std::map<std::string, size_t> entry_count;
    for (auto& [term, list] : postings) {
      for (Entry& e : list) {
        e.seq.reset();
        entries_of[e.id][term] = e.tf;
        ++entry_count[e.id];
      }
    }
    documents.clear();
    for (const auto& [id, terms] : entries_of) {
      const auto own = id_to_seq.find(id);
      size_t naming = 0;
      for (const auto& [seq, named] : seq_to_id) naming += named == id;
      bool regular = (per_id || entry_count[id] == 1) && own != id_to_seq.end() && naming == 1 &&
                     seq_to_id.at(own->second) == id;
      for (const auto& [term, tf] : terms) {
        const auto p = post_idx.find(term);
        regular = regular && p != post_idx.end() &&
                  std::find(p->second.begin(), p->second.end(), own->second) != p->second.end();
      }
      if (!regular) continue;
      for (const auto& [term, tf] : terms) {
        for (Entry& e : postings[term]) {
          if (e.id == id) e.seq = own->second;
        }
      }
      const auto len = doc_lens.find(id);
      documents.push_back({id, own->second, terms, len == doc_lens.end() ? 0 : len->second});
    }
  }

  // Read back when the file's lists line up with its numbers: each term's
  // i-th entry is the document numbered by its i-th number, which seq_to_id
  // names under the entry's id; every named number is below next_seq and
  // they are doc_count many; an id named by numbers has the latest as its
  // number and that document's length (its frequencies summed) as its
  // length, any other has neither. Then every named number is a document.
  bool read_back_by_document() {
    if (doc_count != seq_to_id.size()) return false;
    if (!seq_to_id.empty() && seq_to_id.rbegin()->first >= next_seq) return false;
    std::map<uint32_t, std::map<std::string, uint32_t>> counts_of;
    std::set<std::string> terms;
    for (const auto& [term, list] : postings) terms.insert(term);
    for (const auto& [term, list] : post_idx) terms.insert(term);
    for (const std::string& term : terms) {
      const auto p = postings.find(term);
      const auto q = post_idx.find(term);
      const size_t n = p == postings.end() ? 0 : p->second.size();
      if (n != (q == post_idx.end() ? 0 : q->second.size())) return false;
      for (size_t i = 0; i < n; ++i) {
        const uint32_t seq = q->second[i];
        const auto named = seq_to_id.find(seq);
        if ((i > 0 && q->second[i - 1] >= seq) || named == seq_to_id.end() ||
            named->second != p->second[i].id || p->second[i].tf == 0) {
          return false;
        }
        counts_of[seq][term] = p->second[i].tf;
      }
    }
    const auto length = [&](uint32_t seq) {
      uint32_t len = 0;
      for (const auto& [term, tf] : counts_of[seq]) len += tf;
      return len;
    };
    std::map<std::string, uint32_t> latest;
    for (const auto& [seq, id] : seq_to_id) latest[id] = seq;
    std::set<std::string> ids;
    for (const auto& [id, seq] : id_to_seq) ids.insert(id);
    for (const auto& [id, len] : doc_lens) ids.insert(id);
    for (const auto& [id, seq] : latest) ids.insert(id);
    for (const std::string& id : ids) {
      const auto l = latest.find(id);
      const auto own = id_to_seq.find(id);
      const auto len = doc_lens.find(id);
      if (l == latest.end()) {
        if (own != id_to_seq.end() || len != doc_lens.end()) return false;
      } else if (own == id_to_seq.end() || own->second != l->second || len == doc_lens.end() ||
                 len->second != length(l->second)) {
        return false;
      }
    }
    documents.clear();
    for (const auto& [seq, id] : seq_to_id) {
      documents.push_back({id, seq, counts_of[seq], length(seq)});
    }
    for (const auto& [term, list] : postings) {
      for (size_t i = 0; i < list.size(); ++i) postings[term][i].seq = post_idx[term][i];
    }
    return true;
  }

  // Returns whether the removal found its document.
  bool remove(const std::string& id, const std::string& text) {
    if (remove_own(id, counts(text))) return true;
    std::optional<uint32_t> seq;
    if (auto it = id_to_seq.find(id); it != id_to_seq.end()) {
      seq = it->second;
      id_to_seq.erase(it);
      seq_to_id.erase(*seq);
    }
    if (auto it = doc_lens.find(id); it != doc_lens.end()) {
      const uint32_t len = it->second;
      doc_lens.erase(it);
      uncount(len);
    }
    for (const auto& [term, tf] : counts(text)) {
      if (auto it = postings.find(term); it != postings.end()) {
        std::erase_if(it->second, [&](const Entry& e) { return e.id == id; });
      }
      if (auto it = df.find(term); it != df.end() && it->second > 0) --it->second;
      if (auto it = post_idx.find(term); seq && it != post_idx.end()) {
        std::erase(it->second, *seq);
      }
    }
    // Documents whose entries all went are gone, and a wordless one whose
    // number the id held.
    for (Document& d : documents) {
      if (d.id == id && d.present && (d.counts.empty() ? d.seq == seq : entries_left(d) == 0)) {
        d.present = false;
      }
    }
    return false;
  }

  double bm25(const std::string& id, const Strings& terms, bool all) const {
    const auto len = doc_lens.find(id);
    const double dl = len == doc_lens.end() ? 0.0 : len->second;
    if (postings.empty()) return 0.0;
    const double avg = static_cast<double>(avg_doc_len);
    const double norm = 1.2 * (0.25 + 0.75 * dl / (std::isnan(avg) ? 1.0 : std::max(avg, 1.0)));
    const double n_docs = static_cast<double>(doc_count);
    double sum = 0.0;
    for (const auto& term : terms) {
      const auto d = df.find(term);
      const double n = d == df.end() ? 0.0 : d->second;
      std::optional<uint32_t> tf;
      if (auto p = postings.find(term); p != postings.end()) {
        for (const Entry& e : p->second) {
          if (e.id == id) {
            tf = e.tf;
            break;
          }
        }
      }
      if (!tf) {
        if (all) return 0.0;
        continue;
      }
      const double idf = std::log((n_docs - n + 0.5) / (n + 0.5) + 1.0);
      sum += idf * (*tf * 2.2) / (norm + *tf);
    }
    return sum;
  }

  // Whether `term`'s postings hold an entry of `id`.
  bool holds(const std::string& id, const std::string& term) const {
    const auto p = postings.find(term);
    if (p == postings.end()) return false;
    return std::any_of(p->second.begin(), p->second.end(),
                       [&](const Entry& entry) { return entry.id == id; });
  }

  Strings candidates(const Strings& terms, bool all) const {
    std::vector<uint32_t> seqs;
    if (terms.empty() || post_idx.empty()) return {};
    bool first = true;
    for (const auto& term : terms) {
      const auto it = post_idx.find(term);
      if (it == post_idx.end()) {
        if (all) return {};
        continue;
      }
      std::vector<uint32_t> next;
      if (!all) {
        seqs.insert(seqs.end(), it->second.begin(), it->second.end());
      } else if (first) {
        seqs = it->second;
      } else {
        std::set_intersection(seqs.begin(), seqs.end(), it->second.begin(), it->second.end(),
                              std::back_inserter(next));
        seqs = next;
      }
      first = false;
    }
    std::set<std::string> ids;
    for (uint32_t s : seqs) {
      if (auto it = seq_to_id.find(s); it != seq_to_id.end()) ids.insert(it->second);
    }
    return {ids.begin(), ids.end()};
  }

  model::JsonValue form() const {
    model::JsonValue f = model::JsonValue::object();
    f["tokenizer"] = "standard";
    f["postings"] = model::JsonValue::object();
    for (const auto& [term, list] : postings) {
      auto& a = f["postings"][term] = model::JsonValue::array();
      for (const Entry& e : list) a.push_back({e.id, e.tf});
    }
    f["post_idx"] = post_idx;
    f["next_seq"] = next_seq;
    f["id_to_seq"] = id_to_seq;
    f["seq_to_id"] = model::JsonValue::object();
    for (const auto& [seq, id] : seq_to_id) f["seq_to_id"][std::to_string(seq)] = id;
    f["doc_count"] = doc_count;
    f["avg_doc_len"] = model::JsonValue::parse(json::format_f32(avg_doc_len));
    f["df"] = df;
    f["doc_lens"] = doc_lens;
    return f;
  }
};

TEST(FtsIndexTest, MatchesTheLiteralModelThroughAnyHistory) {
  std::mt19937 rng(2024);
  const Strings vocab = {"a", "b", "c", "d", "e", "f"};
  const auto random_text = [&] {
    // Texts without words too: empty, or separators only.
    const Strings separators = {" ", ", ", " - "};
    std::string text = rng() % 3 == 0 ? separators[rng() % separators.size()] : "";
    const size_t n = rng() % 5;
    for (size_t i = 0; i < n; ++i) text += vocab[rng() % vocab.size()] + " ";
    return text;
  };
  const auto random_terms = [&] {
    Strings terms;
    const size_t n = rng() % 4;
    for (size_t i = 0; i < n; ++i) terms.push_back(i == 2 ? "zz" : vocab[rng() % vocab.size()]);
    return terms;
  };

  for (int history = 0; history < 90; ++history) {
    // Histories of three kinds. The first adds ids twice and removes with
    // texts that were never stored as well as with the last one added; the
    // second writes as a collection with unique ids does (an add of a
    // present id first removes its stored version); the third as a
    // collection with repeated ids does (an insert adds one more document
    // under the id, an upsert replaces the first one, a delete removes
    // every one, some documents hold no string), and every removal there
    // must find its own document.
    const int kind = history % 3;
    const bool unique_ids = kind == 1;
    Model model;
    FtsIndex index = FtsIndex::build({}, "t", "standard");
    std::map<std::string, std::string> stored;  // id -> text last added
    const auto remove = [&](const std::string& id, const std::string& text) {
      const bool own = model.remove(id, text);
      index.remove_doc(id, text_doc(id, text), "t");
      return own;
    };
    // The third kind: the documents in store order, each with its text or none.
    std::vector<std::pair<std::string, std::optional<std::string>>> store;
    const auto add_stored = [&](const std::string& id, const std::optional<std::string>& text) {
      if (text) model.add(id, *text);
      index.add_doc(text ? text_doc(id, *text) : text_doc(id, 7), "t");
    };
    const auto remove_stored = [&](const std::string& id, const std::optional<std::string>& text) {
      if (text) {
        EXPECT_TRUE(remove(id, *text)) << "no document of " << id << " holds " << *text;
      } else {
        index.remove_doc(id, text_doc(id, 7), "t");
      }
    };
    for (int step = 0; step < 60; ++step) {
      const std::string id = "d" + std::to_string(rng() % 6);
      const int op = static_cast<int>(rng() % 10);
      if (kind == 2) {
        std::optional<std::string> text;
        if (rng() % 6 != 0) text = random_text();
        const auto first =
            std::find_if(store.begin(), store.end(), [&](const auto& d) { return d.first == id; });
        if (op < 4 || (op < 7 && first == store.end())) {  // insert
          store.emplace_back(id, text);
          add_stored(id, text);
        } else if (op < 7) {  // upsert: the first document of the id replaced
          remove_stored(id, first->second);
          first->second = text;
          add_stored(id, text);
        } else {  // delete
          for (const auto& [stored_id, stored_text] : store) {
            if (stored_id == id) remove_stored(id, stored_text);
          }
          std::erase_if(store, [&](const auto& d) { return d.first == id; });
        }
      } else if (op < 5) {
        if (unique_ids && stored.count(id)) remove(id, stored[id]);
        const std::string text = random_text();
        model.add(id, text);
        index.add_doc(text_doc(id, text), "t");
        stored[id] = text;
      } else if (op < 9) {
        if (unique_ids) {
          if (stored.count(id)) remove(id, stored[id]);
          stored.erase(id);
        } else {
          remove(id, op == 8 ? random_text() : stored[id]);
        }
      } else {  // a document without text changes nothing
        index.add_doc(text_doc(id, 7), "t");
        index.remove_doc(id, text_doc(id, std::nullopt), "t");
      }
      if (step % 20 == 19) {
        index = reload(index);
        model.read_back();
      }
      ASSERT_EQ(form(index), model.form()) << "history " << history << " step " << step;
      for (int q = 0; q < 4; ++q) {
        const Strings terms = random_terms();
        for (bool all : {false, true}) {
          ASSERT_EQ(index.posting_candidates(terms, all), model.candidates(terms, all));
          for (int d = 0; d < 7; ++d) {
            const std::string qid = "d" + std::to_string(d);
            // Bit for bit: the same figures in the same order.
            ASSERT_EQ(index.bm25_score(qid, terms, all), model.bm25(qid, terms, all));
            for (const auto& term : terms)
              ASSERT_EQ(index.holds(qid, term), model.holds(qid, term));
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarn_core::engine::fts
