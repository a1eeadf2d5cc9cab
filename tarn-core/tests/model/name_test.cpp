#include "model/name.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "model/doc.h"

namespace tarn_core::model {
namespace {

// Names made anywhere from the same text share one copy of it; a name too
// long to share is a copy of its own. Both kinds compare, copy and move as
// their text.
TEST(NameTest, SharedAndOwnTextsBehaveAsTheirText) {
  const std::string long_text(Name::SHARED_LEN_MAX + 1, 'x');
  struct Case {
    const char* what;
    std::string text;
    bool shared;
  };
  const Case cases[] = {{"short", "title", true},
                        {"empty", "", true},
                        {"longest shared", std::string(Name::SHARED_LEN_MAX, 'y'), true},
                        {"too long to share", long_text, false},
                        {"inner NUL", std::string("a\0b", 3), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Name a(c.text);
    const Name b(std::string_view(c.text));
    EXPECT_EQ(a.is_shared(), c.shared);
    EXPECT_EQ(a.str(), c.text);
    EXPECT_EQ(a.size(), c.text.size());
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c.text);
    EXPECT_EQ(a, std::string_view(c.text));
    // Shared: one copy of the text; own: a copy each.
    EXPECT_EQ(&a.str() == &b.str(), c.shared);

    Name copy = a;
    EXPECT_EQ(copy, a);
    EXPECT_EQ(&copy.str() == &a.str(), c.shared);
    Name moved = std::move(copy);
    EXPECT_EQ(moved, a);
    EXPECT_EQ(copy, "");  // NOLINT: a moved-from Name is the empty name
    copy = moved;
    moved = Name("other");
    EXPECT_EQ(copy, a);
    EXPECT_EQ(moved, "other");

    // Against a name of other text, of either kind.
    const Name other_shared("title2");
    const Name other_own(std::string(Name::SHARED_LEN_MAX + 1, 'z'));
    EXPECT_NE(a, other_shared);
    EXPECT_NE(a, other_own);
    EXPECT_EQ(a < other_shared, c.text < other_shared.str());
    EXPECT_EQ(a < other_own, c.text < other_own.str());
  }
}

// Documents read on the worker pool name their fields from many threads at
// once: every thread gets the same shared text for the same name.
TEST(NameTest, ThreadsShareOneTextPerName) {
  constexpr size_t NAMES = 307;  // a prime, more than a thread remembers: the table is asked
  std::vector<std::string> texts;
  for (size_t i = 0; i < NAMES; ++i) texts.push_back("name-thread-" + std::to_string(i));
  constexpr unsigned THREADS = 4;
  // seen[t][k]: the text thread t got for name k, the same in every round
  // (else nullptr).
  std::vector<std::vector<const std::string*>> seen(THREADS,
                                                    std::vector<const std::string*>(NAMES));
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < NAMES; ++i) {
          // Each thread walks the names in its own order.
          const size_t k = (i * (2 * t + 1) + t) % NAMES;
          const Name name(texts[k]);
          if (round == 0) {
            seen[t][k] = &name.str();
          } else if (seen[t][k] != &name.str()) {
            seen[t][k] = nullptr;
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < NAMES; ++i) {
    for (unsigned t = 0; t < THREADS; ++t) {
      ASSERT_NE(seen[t][i], nullptr) << texts[i];
      EXPECT_EQ(seen[t][i], seen[0][i]) << texts[i];
      EXPECT_EQ(*seen[t][i], texts[i]);
    }
  }
}

// A document's maps keep their names as Names: a document copied, or one
// read later, names its fields with the same shared text, and a name
// outlives the document that first used it.
TEST(NameTest, DocumentsShareTheirFieldNames) {
  const std::string* text = nullptr;
  {
    Doc a;
    a.fields.emplace("shared-field", JsonValue(1));
    a.vectors.emplace("shared-vector", Dense{1.0f, 2.0f});
    text = &a.fields.begin()->first.str();
    const Doc b = a;
    EXPECT_EQ(&b.fields.begin()->first.str(), text);
    EXPECT_EQ(b.fields, a.fields);
    EXPECT_EQ(b.vectors, a.vectors);
  }
  Doc c;
  c.fields.insert_or_assign(std::string("shared-field"), JsonValue(2));
  EXPECT_EQ(&c.fields.begin()->first.str(), text);
  EXPECT_EQ(*text, "shared-field");
  ASSERT_NE(c.field("shared-field"), nullptr);
  EXPECT_EQ(*c.field("shared-field"), JsonValue(2));
}

}  // namespace
}  // namespace tarn_core::model
