#include "model/doc_array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "json/writer.h"
#include "model/doc_json.h"

namespace tarn_core::model {
namespace {

// Chunkings that force every path: one element per chunk, a few per chunk,
// everything at once; each on one thread and on several.
const DocArrayOptions OPTIONS[] = {
    {1, 1}, {1, 4}, {300, 1}, {300, 3}, {size_t{1} << 30, 1}, {size_t{1} << 30, 8},
};

std::string options_name(const DocArrayOptions& o) {
  return "chunk " + std::to_string(o.chunk_bytes) + ", threads " + std::to_string(o.threads);
}

std::vector<Doc> sample_docs(size_t n) {
  std::vector<Doc> docs(n);
  for (size_t i = 0; i < n; ++i) {
    Doc& d = docs[i];
    d.id = "doc-" + std::to_string(i) + (i % 3 == 0 ? ",\"]}" : "");  // bytes the scanner must skip
    if (i % 2 == 0) d.score = 0.5 * double(i);
    d.vectors["v"] = Dense{float(i), 0.1f, -2.5f};
    if (i % 4 == 1) d.vectors["q"] = DenseInt8{{int8_t(i % 100), -3}, 0.25f};
    d.fields["n"] = i;
    d.fields["tags"] = JsonValue::parse(R"({"a":[1,"x]"],"b":{}})");
  }
  return docs;
}

std::string pretty_array(const std::vector<Doc>& docs) {
  std::string out;
  json::Writer w(out, json::Style::Pretty);
  w.begin_array();
  for (const auto& d : docs) write_doc(w, d);
  w.end_array();
  return out;
}

// The first `pretty` documents as the pretty writer lays them out, the rest
// compact, one per line.
std::string mixed_array(const std::vector<Doc>& docs, size_t pretty) {
  std::string out = pretty_array({docs.begin(), docs.begin() + pretty});
  out.resize(out.size() - (pretty ? 2 : 1));  // the closing "\n]" or "]"
  for (size_t i = pretty; i < docs.size(); ++i) {
    out += i ? ",\n" : "\n";
    json::Writer w(out);
    write_doc(w, docs[i]);
  }
  return out + "\n]";
}

TEST(DocArrayTest, ReadsEveryDocumentInOrder) {
  for (size_t n : {0u, 1u, 57u}) {
    const std::vector<Doc> docs = sample_docs(n);
    for (const std::string& text : {pretty_array(docs), mixed_array(docs, 0),
                                    mixed_array(docs, n / 2), mixed_array(docs, n)}) {
      for (const auto& base : OPTIONS) {
        // With arenas the plain dense vectors borrow their floats and read
        // the same.
        for (const bool use_arenas : {false, true}) {
          DocArrayOptions o = base;
          std::vector<FloatArena> arenas;
          if (use_arenas) o.arenas = &arenas;
          auto back = read_doc_array(text, o);
          ASSERT_TRUE(back) << options_name(o) << ": " << back.error().message();
          ASSERT_EQ(back->size(), n) << options_name(o);
          for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ((*back)[i].id, docs[i].id);
            EXPECT_EQ((*back)[i].score, docs[i].score);
            EXPECT_EQ((*back)[i].vectors, docs[i].vectors);
            EXPECT_EQ((*back)[i].fields, docs[i].fields);
            EXPECT_EQ((*back)[i].dense_vec("v")->is_borrowed(), use_arenas);
          }
        }
      }
    }
  }
}

// Every part of the text is handed to release_text once its documents are
// read, so a mapped file never stays resident whole: the ranges do not
// overlap and cover every byte of every element, whichever way the array
// is laid out and cut.
TEST(DocArrayTest, ReleasesEveryElementsTextOnce) {
  const std::vector<Doc> docs = sample_docs(57);
  for (const std::string& text : {pretty_array(docs), mixed_array(docs, 0)}) {
    for (const auto& base : OPTIONS) {
      DocArrayOptions o = base;
      std::mutex mu;
      std::vector<std::pair<size_t, size_t>> released;
      o.release_text = [&](size_t begin, size_t end) {
        std::lock_guard lock(mu);
        released.emplace_back(begin, end);
      };
      auto back = read_doc_array(text, o);
      ASSERT_TRUE(back) << options_name(o) << ": " << back.error().message();
      ASSERT_EQ(back->size(), docs.size());
      std::sort(released.begin(), released.end());
      for (size_t i = 1; i < released.size(); ++i) {
        EXPECT_LE(released[i - 1].second, released[i].first) << options_name(o);
      }
      // Outside the ranges only the array's frame: brackets, commas, blanks.
      std::vector<bool> covered(text.size(), false);
      for (const auto& [begin, end] : released) {
        std::fill(covered.begin() + begin, covered.begin() + end, true);
      }
      for (size_t i = 0; i < text.size(); ++i) {
        if (covered[i]) continue;
        EXPECT_TRUE(std::string_view("[],\n ").find(text[i]) != std::string_view::npos)
            << options_name(o) << ": byte " << i << " never released";
      }
    }
  }
}

// The two layouts of the same elements: one per line, and each object's
// closing brace on a line of its own at depth one, as the pretty writer
// leaves it (the reader cuts chunks at those lines when it can).
std::string array_of(const std::vector<std::string>& items, bool pretty) {
  std::string text = "[\n";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) text += ",\n";
    const std::string& item = items[i];
    if (pretty && !item.empty() && item.back() == '}') {
      text += "  " + item.substr(0, item.size() - 1) + "\n  }";
    } else {
      text += item;
    }
  }
  return text + "\n]";
}

// The error is the first bad element's, however the array is laid out, cut
// and read: a record error before a syntax error wins, and the other way
// round.
TEST(DocArrayTest, FirstBadElementDecidesTheError) {
  const std::string good = R"({"id":"g","vectors":{},"fields":{}})";
  const std::string no_vectors = R"({"id":"x","fields":{}})";
  const std::string bad_number = R"({"id":"y","vectors":{},"fields":{"f":01}})";
  const std::string bad_utf8 = "{\"id\":\"\xff\",\"vectors\":{},\"fields\":{}}";
  const std::string too_deep = R"({"id":"z","vectors":{},"fields":{"f":)" + std::string(1100, '[') +
                               std::string(1100, ']') + "}}";
  struct Case {
    std::vector<std::string> items;
    const char* error;
  };
  const Case cases[] = {
      {{good, good, no_vectors, good, bad_number, good}, "missing field `vectors`"},
      {{good, bad_number, good, no_vectors}, "invalid json: invalid number"},
      {{good, good, good, no_vectors, bad_utf8}, "missing field `vectors`"},
      {{good, bad_utf8, no_vectors}, "invalid json: invalid utf-8"},
      {{good, too_deep, good}, "invalid json: nested too deeply"},
      {{good, good, "1"}, "invalid type: integer, expected a Doc record"},
      {{good, good, ""}, "invalid json: malformed text"},  // trailing comma
      {{"", good}, "invalid json: malformed text"},
  };
  for (const auto& c : cases) {
    for (bool pretty : {false, true}) {
      const std::string text = array_of(c.items, pretty);
      for (const auto& o : OPTIONS) {
        auto r = read_doc_array(text, o);
        ASSERT_FALSE(r) << options_name(o);
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
        EXPECT_EQ(r.error().message(), c.error) << options_name(o) << "\n" << text.substr(0, 300);
      }
    }
  }
  EXPECT_EQ(read_doc_array("{}").error().message(), "invalid type: object, expected an array");
  EXPECT_EQ(read_doc_array("[" + good + "] ]").error().message(), "invalid json: malformed text");
}

// A line "  }," inside a document (hand-edited layout) is not an element end;
// the documents still read whole.
TEST(DocArrayTest, MisleadingLayoutStillReadsCorrectly) {
  const std::string inner =
      "{\"id\":\"a\",\"vectors\":{\"v\":[1,2]},\"fields\":{\"f\":{\"x\":{\n  },\n\"y\":[[1\n  "
      "],\n2]}}}";
  const std::string text = array_of(std::vector<std::string>(20, inner), true);
  for (const auto& base : OPTIONS) {
    DocArrayOptions o = base;
    std::vector<FloatArena> arenas;
    o.arenas = &arenas;
    auto r = read_doc_array(text, o);
    ASSERT_TRUE(r) << options_name(o) << ": " << r.error().message();
    ASSERT_EQ(r->size(), 20u);
    for (const Doc& d : *r) {
      EXPECT_EQ(d.id, "a");
      EXPECT_EQ(*d.field("f"), JsonValue::parse(R"({"x":{},"y":[[1],2]})"));
      EXPECT_EQ(*d.dense_vec("v"), (Dense{1, 2}));
    }
  }
}

}  // namespace
}  // namespace tarn_core::model
