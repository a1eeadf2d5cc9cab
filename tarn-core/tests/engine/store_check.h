#pragma once
// Checks the document store's invariants, for tests of every operation that
// changes documents.

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "engine/doc_store.h"
#include "model/schema.h"
#include "types.h"

namespace tarn_core::engine::testing {

// The id index finds the first document of every id; document numbers and
// positions map onto each other; every dense column of `schema` holds, by
// position, exactly the documents' plain dense vectors of its dimension,
// and those vectors borrow their rows; no other vector borrows its floats.
inline void expect_store_consistent(const DocStore& store, const model::CollectionSchema& schema) {
  std::set<std::string> seen_ids;
  std::set<uint32_t> numbers;
  for (size_t pos = 0; pos < store.size(); ++pos) {
    const model::Doc& doc = store.at(pos);
    if (seen_ids.insert(doc.id).second) {
      EXPECT_EQ(store.find(doc.id), pos) << doc.id;
    }
    for (const auto& [name, vector] : doc.vectors) {
      const auto* dense = std::get_if<model::Dense>(&vector);
      if (dense == nullptr || !dense->is_borrowed()) continue;
      const DenseColumn* storage = store.dense_column(name);
      EXPECT_TRUE(storage != nullptr && storage->row(pos) == dense->data())
          << doc.id << " " << name << " borrows floats that are not its row";
    }
    const uint32_t number = store.number_of(pos);
    EXPECT_TRUE(numbers.insert(number).second) << "number " << number << " twice";
    EXPECT_EQ(store.position_of(number), pos);
  }
  for (const model::VectorSchema& column : schema.vectors) {
    const DenseColumn* storage = store.dense_column(column.name);
    const bool stored = types::is_dense_vector(column.data_type) && column.dimension > 0;
    ASSERT_EQ(storage != nullptr, stored) << column.name;
    if (!stored) continue;
    ASSERT_EQ(storage->dim(), column.dimension);
    ASSERT_EQ(storage->rows().size(), store.size());
    size_t held = 0;
    for (size_t pos = 0; pos < store.size(); ++pos) {
      const model::Dense* dense = store.at(pos).dense_vec(column.name);
      if (dense != nullptr && dense->size() == column.dimension) {
        ++held;
        EXPECT_TRUE(dense->is_borrowed()) << column.name << " at " << pos;
        EXPECT_EQ(storage->row(pos), dense->data()) << column.name << " at " << pos;
      } else {
        EXPECT_EQ(storage->row(pos), nullptr) << column.name << " at " << pos;
        if (dense != nullptr) {
          EXPECT_FALSE(dense->is_borrowed()) << column.name << " at " << pos;
        }
      }
    }
    EXPECT_EQ(storage->held(), held) << column.name;
  }
}

}  // namespace tarn_core::engine::testing
