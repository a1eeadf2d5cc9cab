// Fuzzes FieldMap, the flat map of a document's fields and vectors, against
// std::map: any sequence of insertions, assignments, erasures (by key, by
// iterator while walking, by predicate), copies, moves and reservations
// leaves the two holding the same entries, and every lookup agrees.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "fuzz_util.h"
#include "model/field_map.h"

namespace {

using tarn_core::model::FieldMap;
using Model = std::map<std::string, std::string>;

std::string dump(const Model& m) {
  std::string out;
  for (const auto& [k, v] : m) out += k + "=" + v + " ";
  return out;
}

void check_same(const FieldMap<std::string>& map, const Model& model) {
  FUZZ_CHECK(map.size() == model.size(), dump(model));
  size_t seen = 0;
  for (const auto& [key, value] : map) {
    auto it = model.find(key);
    FUZZ_CHECK(it != model.end() && it->second == value, key + " in " + dump(model));
    ++seen;
  }
  FUZZ_CHECK(seen == model.size(), dump(model));
  for (const auto& [key, value] : model) {
    auto it = map.find(key);
    FUZZ_CHECK(it != map.end() && it->second == value, key + " in " + dump(model));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FieldMap<std::string> map;
  Model model;
  // Keys from a pool of 40, so the map crosses the size where it starts
  // indexing its entries and comes back.
  const auto key = [](uint8_t b) { return "k" + std::to_string(b % 40); };
  for (size_t i = 0; i + 1 < size; i += 2) {
    const uint8_t op = data[i], arg = data[i + 1];
    const std::string k = key(arg), v = std::to_string(op) + "/" + std::to_string(i);
    switch (op % 10) {
      case 0:
      case 1: {
        const bool added = map.emplace(k, v).second;
        FUZZ_CHECK(added == model.emplace(k, v).second, k);
        break;
      }
      case 2:
        map.insert_or_assign(k, v);
        model.insert_or_assign(k, v);
        break;
      case 3:
        FUZZ_CHECK(map.erase(k) == model.erase(k), k);
        break;
      case 4:
        // Erasing while walking visits every entry once.
        for (auto it = map.begin(); it != map.end();) {
          if (it->first.size() % 2 == arg % 2) {
            model.erase(it->first);
            it = map.erase(it);
          } else {
            ++it;
          }
        }
        break;
      case 5:
        erase_if(map, [&](const auto& e) { return e.first.back() == k.back(); });
        std::erase_if(model, [&](const auto& e) { return e.first.back() == k.back(); });
        break;
      case 6: {
        FieldMap<std::string> copy(map);
        check_same(copy, model);
        map = std::move(copy);
        break;
      }
      case 7:
        map.reserve(arg % 64);
        break;
      case 8:
        map[k] += "+";
        model[k] += "+";
        break;
      case 9:
        if (arg % 16 == 0) {
          map.clear();
          model.clear();
        } else {
          FUZZ_CHECK(map.contains(k) == model.contains(k), k);
        }
        break;
    }
    check_same(map, model);
  }
  FieldMap<std::string> other;
  for (const auto& [k, v] : model) other.emplace(k, v);
  FUZZ_CHECK(other == map, dump(model));
  return 0;
}
