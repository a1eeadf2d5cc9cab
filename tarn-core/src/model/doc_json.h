#pragma once
// JSON forms of Doc and StoredVector.
//
//   Doc          = {"id": string, "score": number | null,
//                   "vectors": {name: StoredVector, ...}, "fields": {name: value, ...}}
//   StoredVector = [f32, ...]                                    Dense
//                | {"codes": [i8, ...], "scale": f32}            DenseInt8
//                | {"data": [u16, ...]}                          DenseFp16
//                | {"nibbles": [u8, ...], "scale": f32, "dim": u64}   DenseInt4
//                | {key: f64, ...}                               Sparse
//
// Writing puts every member in the order above; "score" is null when absent
// or not finite; the maps "vectors", "fields" and Sparse have no defined
// member order. f32 members (dense elements, scales) are written in their
// shortest 32-bit form, f64 ones (score, sparse weights) in their shortest
// 64-bit form; a non-finite float is written as null, which no reader
// accepts back for a vector member.
//
// Reading follows the record rules of json/reader.h: members in any order,
// unknown ones skipped, a repeated member refused, required members ("id",
// "vectors", "fields" of Doc; every member of the three record forms of
// StoredVector) checked; each record also reads from an array of its member
// values in order. Inside "vectors", "fields" and a Sparse object a repeated
// key keeps its last value. "score" may be absent or null (no score). An f32
// member takes any number that rounds to a finite 32-bit float; one beyond
// that range does not match the form, as it could not be written back.
// A StoredVector is tried against the five forms in the order above, each on
// the whole value; the first that reads is taken. When none does, the error
// is "value matches none of the forms of StoredVector".
// Every error is kind invalid argument.
// Thread safety: pure functions.

#include <string>

#include "json/reader.h"
#include "json/writer.h"
#include "model/doc.h"
#include "model/float_arena.h"

namespace tarn_core::model {

void write_doc(json::Writer& w, const Doc& doc);
void write_stored_vector(json::Writer& w, const StoredVector& v);

// Reads a Doc from `e`. Strings are copied; `e` may die afterwards. With an
// arena, plain dense vectors borrow their floats from it (float_arena.h),
// from the lane of their name (`name` for read_stored_vector).
Result<Doc> read_doc(json::Element e, FloatArena* arena = nullptr);
Result<StoredVector> read_stored_vector(json::Element e, FloatArena* arena = nullptr,
                                        std::string_view name = {});
// Reads a JSON array of Doc (as in a log record), in order. The first
// failing document's error is returned. `arena` as for read_doc.
Result<std::vector<Doc>> read_doc_list(json::Element e, FloatArena* arena = nullptr);

// The same shapes as JSON values, for text forms built from values: the
// object keys are then in byte order, and every f32 is widened to f64
// (0.1f becomes 0.10000000149011612). A non-finite score becomes null.
JsonValue doc_to_json_value(const Doc& doc);
JsonValue stored_vector_to_json_value(const StoredVector& v);

}  // namespace tarn_core::model
