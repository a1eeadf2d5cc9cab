/*
 * Tests turning a WalRecord into one compact JSON line and back. parse_wal_record reads a line
 * with a caller's json::Parser, in one parse or, with a small enough limit, in pieces, and both
 * ways must give the same record or the same error. wal_record_to_json must write the same text
 * whether a large batch goes through one writer or the worker pool. Dense vectors of a record read
 * from a line borrow floats the record holds, until the record is copied.
 */
#include "engine/persistence/wal_record.h"

#include <gtest/gtest.h>

#include "concurrency/worker_pool.h"
#include "json/writer.h"
#include "model/doc_json.h"
#include "testing/doc_fixture.h"

namespace tarn_core::engine::persistence {
namespace {

using engine::testing::make_doc;

// A fresh parser per call, so no parser state carries from one case to the next.
Result<WalRecord> parse(std::string_view text) {
  json::Parser parser;
  return parse_wal_record(parser, text);
}

TEST(WalRecord, WrittenCompactWithOpFirst) {
  // remove writes the op name "delete", an empty list is still written as [], and a doc carries
  // id, score (null when unset), vectors and fields in that order.
  EXPECT_EQ(wal_record_to_json(WalRecord::remove({"a"})), R"({"op":"delete","ids":["a"]})");
  EXPECT_EQ(wal_record_to_json(WalRecord::remove({})), R"({"op":"delete","ids":[]})");
  EXPECT_EQ(wal_record_to_json(WalRecord::insert({})), R"({"op":"insert","docs":[]})");
  EXPECT_EQ(wal_record_to_json(WalRecord::update({make_doc("x", {{"n", 1}})})),
            R"({"op":"update","docs":[{"id":"x","score":null,"vectors":{},"fields":{"n":1}}]})");
}

TEST(WalRecord, RoundTripsEveryOperation) {
  const WalRecord records[] = {
      WalRecord::insert({make_doc("a", {{"t", "x\ny"}}, {{"v", model::Dense{0.1f, -2.0f}}}, 0.5)}),
      WalRecord::upsert({make_doc("b"), make_doc("")}),
      WalRecord::update({make_doc("c", {{"n", nullptr}})}),
      WalRecord::remove({"a", "\"q\""}),
  };
  // Compared by text: parsing the written line and writing it again must give identical bytes,
  // covering a newline inside a field, an empty id, quotes in an id and a null field.
  for (const auto& record : records) {
    const std::string text = wal_record_to_json(record);
    auto back = parse(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message();
    EXPECT_EQ(back->op, record.op);
    EXPECT_EQ(wal_record_to_json(*back), text);
  }
}

TEST(WalRecord, KeysInAnyOrderOthersSkipped) {
  auto r = parse(R"({"docs":[{"id":"a","vectors":{},"fields":{}}],"x":1,"op":"upsert"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->op, WalRecord::Op::kUpsert);
  ASSERT_EQ(r->docs.size(), 1u);
  EXPECT_EQ(r->docs[0].id, "a");
  // The other operation's payload is just another unknown key.
  auto d = parse(R"({"op":"delete","ids":["a"],"docs":1,"docs":2})");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->ids, std::vector<std::string>{"a"});
}

// A record read from a log keeps the floats its dense vectors borrow; a
// copy of it owns its floats and outlives the original.
TEST(WalRecord, ReadVectorsBorrowTheRecordsArenas) {
  const std::string text =
      wal_record_to_json(WalRecord::upsert({make_doc("a", {}, {{"v", model::Dense{1, 2, 3}}})}));
  for (size_t limit : {WAL_WHOLE_PARSE_MAX, size_t{0}}) {
    SCOPED_TRACE(limit);
    json::Parser parser;
    std::optional<WalRecord> read;
    {
      auto r = parse_wal_record(parser, text, limit);
      ASSERT_TRUE(r) << r.error().message();
      read = std::move(r).value();
    }
    EXPECT_TRUE(read->docs[0].dense_vec("v")->is_borrowed());
    const WalRecord copy = *read;
    read.reset();  // unmaps the arenas
    EXPECT_FALSE(copy.docs[0].dense_vec("v")->is_borrowed());
    EXPECT_EQ(*copy.docs[0].dense_vec("v"), (model::Dense{1, 2, 3}));
  }
}

TEST(WalRecord, MalformedRecordsAreRefused) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case CASES[] = {
      {R"({"docs":[]})", "missing field `op`"},
      {R"({"op":"erase","ids":[]})",
       "unknown variant `erase`, expected one of `insert`, `upsert`, `update`, `delete`"},
      {R"({"op":"insert","ids":[]})", "missing field `docs`"},
      {R"({"op":"delete","docs":[]})", "missing field `ids`"},
      {R"({"op":"upsert","docs":[],"docs":[]})", "duplicate field `docs`"},
      {R"({"op":"delete","op":"delete","ids":[]})", "duplicate field `op`"},
      {R"({"op":3,"ids":[]})", "invalid type: integer, expected a string"},
      {R"({"op":"delete","ids":[1]})", "invalid type: integer, expected a string"},
      {R"(["delete",["a"]])", "invalid type: array, expected a WalRecord object"},
      {R"({"op":"upsert","docs":[)", "invalid json: malformed text"},
  };
  for (const auto& c : CASES) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    // Errors here are InvalidArgument with the bare message; the segment decoder reports the same
    // text as Internal after a "parse wal record failed: " prefix.
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

// A line too long for one parse is read in pieces, to the same record. Every
// text here is read both ways (a limit of 0 sends any object the long way).
TEST(WalRecord, LongLinesReadInPiecesGiveTheSameRecord) {
  std::vector<std::string> texts = {
      wal_record_to_json(WalRecord::insert(
          {make_doc("a", {{"t", "x\ny"}}, {{"v", model::Dense{0.1f, -2.0f}}}, 0.5)})),
      wal_record_to_json(WalRecord::upsert({make_doc("b"), make_doc("")})),
      wal_record_to_json(WalRecord::remove({"a", "\"q\"", "b,]}"})),
      wal_record_to_json(WalRecord::remove({})),
      R"( {"o\u0070" : "delete" , "x":{"}{,[":["]"]}, "ids" : ["a"] } )",
      R"({"docs":[{"id":"a","vectors":{},"fields":{}}],"x":1,"op":"upsert"})",
      R"({"op":"delete","ids":["a"],"docs":1,"docs":2})",
      R"({"docs":[]})",
      R"({"op":"erase","ids":[]})",
      R"({"op":"insert","ids":[]})",
      R"({"op":"upsert","docs":[],"docs":[]})",
      R"({"op":"delete","op":"delete","ids":[]})",
      R"({"op":3,"ids":[]})",
      R"({"op":"delete","ids":[1]})",
      R"({"op":"delete","ids":{}})",
      R"({"op":"update","docs":[{"id":"a"}]})",
      R"(["delete",["a"]])",
      R"({"op":"upsert","docs":[)",
      R"({"op":"upsert","docs":[]} x)",
      R"({"op":"upsert",})",
      R"({})",
  };
  std::vector<model::Doc> many;
  std::vector<std::string> ids;
  // Three hundred docs and three hundred ids give lines longer than every limit tried below,
  // including 1000.
  for (int i = 0; i < 300; ++i) {
    many.push_back(make_doc("d" + std::to_string(i), {{"n", i}}));
    ids.push_back("d" + std::to_string(i));
  }
  texts.push_back(wal_record_to_json(WalRecord::upsert(many)));
  texts.push_back(wal_record_to_json(WalRecord::remove(ids)));

  // An error becomes its message, so the pieced read must fail with the same message as the whole
  // read, not merely fail.
  const auto outcome = [](const std::string& text, size_t limit) {
    json::Parser parser;
    auto r = parse_wal_record(parser, text, limit);
    return r ? wal_record_to_json(*r) : "error: " + r.error().message();
  };
  for (const auto& text : texts) {
    const std::string whole = outcome(text, WAL_WHOLE_PARSE_MAX);
    for (size_t limit : {size_t{0}, size_t{40}, size_t{1000}}) {
      EXPECT_EQ(outcome(text, limit), whole) << text << " limit " << limit;
    }
  }
}

}  // namespace
}  // namespace tarn_core::engine::persistence

namespace tarn_core::engine::persistence {
namespace {

// Large batches are written in pieces on the worker pool; the line must be
// the one a single writer produces, whatever the pool's size.
TEST(WalRecordTest, LargeBatchTextEqualsTheOneWriterText) {
  for (const size_t n : {31u, 32u, 33u, 1000u}) {
    std::vector<model::Doc> docs;
    for (size_t i = 0; i < n; ++i) {
      // Every doc whose index divides by 3 has no score, and the vector holds a tiny and a huge
      // float, so each piece must format numbers exactly as the single writer does.
      docs.push_back(engine::testing::make_doc("d" + std::to_string(i),
                                               {{"n", int64_t(i)}, {"x", i * 0.1}},
                                               {{"v", model::Dense{float(i), -0.5f, 1e-7f, 3e20f}}},
                                               i % 3 ? std::optional(1.5) : std::nullopt));
    }
    // The expected line is built by one Writer in order, op first and then each doc through
    // write_doc.
    std::string expected;
    json::Writer w(expected, json::Style::Compact);
    w.begin_object();
    w.key("op");
    w.string("upsert");
    w.key("docs");
    w.begin_array();
    for (const auto& d : docs) model::write_doc(w, d);
    w.end_array();
    w.end_object();
    for (const unsigned threads : {1u, 3u}) {
      concurrency::WorkerPool pool(threads);
      // The override puts this pool in place for the write; with 1 and 3 threads the text must not
      // change.
      concurrency::ScopedPoolOverride use(pool);
      EXPECT_EQ(wal_record_to_json(WalRecord::upsert(docs)), expected) << n << " docs";
    }
  }
}

}  // namespace
}  // namespace tarn_core::engine::persistence
