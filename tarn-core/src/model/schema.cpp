/*
 * Checks that no name repeats across a collection schema's field and vector columns.
 */
#include "model/schema.h"

namespace tarn_core::model {

bool CollectionSchema::validate_unique_names() const {
  StringSet seen;
  for (const auto& f : fields) {
    if (!seen.insert(f.name).second) return false;
  }
  for (const auto& v : vectors) {
    if (!seen.insert(v.name).second) return false;
  }
  return true;
}

}  // namespace tarn_core::model
