/*
 * Checks DenseVector, a float vector that either owns its storage or borrows a caller's row
 * through borrow(pointer, length). Owned, it behaves like std::vector<float>, and assigning from
 * doubles narrows each element to float. Borrowed, it writes through to the row only while its
 * length stays the same. Copying gives an owned vector, and each length change tested detaches it,
 * leaving the row as it was.
 */
#include "model/dense_vector.h"

#include <vector>

#include <gtest/gtest.h>

namespace tarn_core::model {
namespace {

TEST(DenseVectorTest, BehavesLikeAFloatVector) {
  DenseVector v{1, 2, 3};
  v.push_back(4);
  EXPECT_EQ(v.size(), 4u);
  EXPECT_EQ(v, (DenseVector{1, 2, 3, 4}));
  v.resize(2);
  EXPECT_EQ(v, (DenseVector{1, 2}));
  v.resize(3, 7);
  EXPECT_EQ(v, (DenseVector{1, 2, 7}));
  const std::vector<double> wide{0.5, 1.5};
  // The double range is converted element by element to float.
  v.assign(wide.begin(), wide.end());
  EXPECT_EQ(v, (DenseVector{0.5f, 1.5f}));
  DenseVector moved = std::move(v);
  EXPECT_TRUE(v.empty());  // NOLINT: a moved-from vector is empty
  EXPECT_EQ(moved, (DenseVector{0.5f, 1.5f}));
  EXPECT_EQ(DenseVector(3, 2.0f), (DenseVector{2, 2, 2}));
  EXPECT_NE(DenseVector{1}, (DenseVector{1, 1}));
}

// A borrowed vector reads and writes its row; copies and length changes
// never touch the row again.
TEST(DenseVectorTest, BorrowedRowStaysTheStoresRow) {
  float row[3] = {1, 2, 3};
  DenseVector v = DenseVector::borrow(row, 3);
  EXPECT_TRUE(v.is_borrowed());
  EXPECT_EQ(v, (DenseVector{1, 2, 3}));

  DenseVector copy = v;
  EXPECT_FALSE(copy.is_borrowed());
  copy[0] = 9;
  EXPECT_EQ(row[0], 1);

  const float same_length[3] = {4, 5, 6};
  // Assigning a range of the same length copies into the borrowed row instead of detaching from
  // it.
  v.assign(same_length, same_length + 3);  // written into the row
  EXPECT_TRUE(v.is_borrowed());
  EXPECT_EQ(row[2], 6);

  struct Case {
    const char* name;
    void (*change)(DenseVector&);
    DenseVector expected;
  };
  const Case cases[] = {
      {"push_back", [](DenseVector& x) { x.push_back(7); }, {4, 5, 6, 7}},
      {"shrink", [](DenseVector& x) { x.resize(1); }, {4}},
      {"clear", [](DenseVector& x) { x.clear(); }, {}},
      {"assign other length",
       [](DenseVector& x) {
         x = {8, 9};
       },
       {8, 9}},
      {"pop_back", [](DenseVector& x) { x.pop_back(); }, {4, 5}},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh row, so every change starts from a borrowed vector of three.
    float fresh[3] = {4, 5, 6};
    DenseVector b = DenseVector::borrow(fresh, 3);
    c.change(b);
    EXPECT_FALSE(b.is_borrowed()) << c.name;
    EXPECT_EQ(b, c.expected) << c.name;
    // The row's ends still hold 4 and 6, showing the change copied the contents out before
    // altering anything rather than writing into the row.
    EXPECT_EQ(fresh[0], 4) << c.name;
    EXPECT_EQ(fresh[2], 6) << c.name;
  }
}

}  // namespace
}  // namespace tarn_core::model
