#pragma once
// Doc and StoredVector: the document record every subsystem exchanges.
// Thread safety: plain values; const methods are safe from any thread.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/dense_vector.h"
#include "model/field_map.h"
#include "model/string_map.h"

namespace tarn_core::model {

// The JSON value model: null, bool, numbers kept as unsigned, signed or
// float, string, array, object with keys in byte order.
using JsonValue = nlohmann::json;

// A plain dense vector.
using Dense = DenseVector;
// Element i is codes[i] * scale.
struct DenseInt8 {
  std::vector<int8_t> codes;
  float scale = 1.0f;
  friend bool operator==(const DenseInt8&, const DenseInt8&) = default;
};
// Element i is the binary16 number with bit pattern data[i].
struct DenseFp16 {
  std::vector<uint16_t> data;
  friend bool operator==(const DenseFp16&, const DenseFp16&) = default;
};
// Two signed 4-bit codes per byte (element 2k low nibble, 2k+1 high nibble),
// `dim` elements in all; element i is code * scale.
struct DenseInt4 {
  std::vector<uint8_t> nibbles;
  float scale = 1.0f;
  uint64_t dim = 0;
  friend bool operator==(const DenseInt4&, const DenseInt4&) = default;
};
// A sparse vector: key to weight, with the interface of the hash map it
// holds (StringMap<double>): a sparse vector may hold thousands of keys and
// is probed key by key when scored. The map sits behind one pointer (none
// while empty), so a stored vector of any form takes 48 bytes, not the 64
// an unordered_map in place would make every dense vector of every document
// take.
class Sparse {
 public:
  using Map = StringMap<double>;
  using key_type = Map::key_type;
  using mapped_type = Map::mapped_type;
  using value_type = Map::value_type;
  using size_type = Map::size_type;
  using iterator = Map::iterator;
  using const_iterator = Map::const_iterator;

  Sparse() noexcept = default;
  Sparse(Map map)
      : map_(map.empty() ? nullptr : std::make_unique<Map>(std::move(map))) {}  // NOLINT
  Sparse(std::initializer_list<value_type> init) : Sparse(Map(init)) {}
  Sparse(const Sparse& other) : map_(other.map_ ? std::make_unique<Map>(*other.map_) : nullptr) {}
  Sparse(Sparse&&) noexcept = default;
  Sparse& operator=(const Sparse& other) {
    if (this != &other) map_ = other.map_ ? std::make_unique<Map>(*other.map_) : nullptr;
    return *this;
  }
  Sparse& operator=(Sparse&&) noexcept = default;

  // The map of the weights (an empty one while none is held).
  const Map& map() const { return map_ ? *map_ : empty_map(); }

  size_t size() const { return map().size(); }
  bool empty() const { return map().empty(); }
  const_iterator begin() const { return map().begin(); }
  const_iterator end() const { return map().end(); }
  iterator begin() { return writable_or_empty().begin(); }
  iterator end() { return writable_or_empty().end(); }
  const_iterator find(std::string_view key) const { return map().find(key); }
  iterator find(std::string_view key) { return writable_or_empty().find(key); }
  size_t count(std::string_view key) const { return map().count(key); }
  bool contains(std::string_view key) const { return map().contains(key); }
  const double& at(std::string_view key) const {
    const auto it = map().find(key);
    if (it == map().end()) throw std::out_of_range("Sparse::at: no such key");
    return it->second;
  }

  template <class K>
  double& operator[](K&& key) {
    return writable().try_emplace(std::string(std::forward<K>(key))).first->second;
  }
  template <class... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    return writable().emplace(std::forward<Args>(args)...);
  }
  template <class K, class... Args>
  std::pair<iterator, bool> try_emplace(K&& key, Args&&... args) {
    return writable().try_emplace(std::string(std::forward<K>(key)), std::forward<Args>(args)...);
  }
  template <class K, class M>
  std::pair<iterator, bool> insert_or_assign(K&& key, M&& value) {
    return writable().insert_or_assign(std::string(std::forward<K>(key)), std::forward<M>(value));
  }
  void reserve(size_t n) {
    if (n != 0) writable().reserve(n);
  }
  void clear() noexcept { map_.reset(); }

  friend bool operator==(const Sparse& a, const Sparse& b) { return a.map() == b.map(); }

 private:
  static Map& empty_map();
  Map& writable() {
    if (!map_) map_ = std::make_unique<Map>();
    return *map_;
  }
  // The held map, or the empty one, whose iterators are the same for every
  // empty Sparse and reach no entry.
  Map& writable_or_empty() { return map_ ? *map_ : empty_map(); }

  std::unique_ptr<Map> map_;
};

// The five stored forms, in the order a JSON reader tries them.
using StoredVector = std::variant<Dense, DenseInt8, DenseFp16, DenseInt4, Sparse>;
static_assert(sizeof(StoredVector) <= 48, "every document holds one per vector");

// The vectors and fields of a document are small flat maps (see FieldMap):
// a Doc takes 64 bytes, and moving one touches those bytes and nothing else.
struct Doc {
  std::string id;
  std::optional<double> score;
  FieldMap<StoredVector> vectors;
  FieldMap<JsonValue> fields;

  bool has_vector(std::string_view name) const { return vectors.find(name) != vectors.end(); }
  // A field holding JSON null counts as present.
  bool has_field(std::string_view name) const { return fields.find(name) != fields.end(); }
  // The field's value, or nullptr. The pointer is valid until the fields
  // change.
  const JsonValue* field(std::string_view name) const;
  // The stored vector, or nullptr, valid until the vectors change.
  const StoredVector* vector(std::string_view name) const;
  // The float list when the vector is in the plain Dense form, else nullptr.
  const Dense* dense_vec(std::string_view name) const;
  // A decoded copy of a Dense, DenseInt8, DenseFp16 or DenseInt4 vector;
  // none for a Sparse vector or a missing one.
  std::optional<Dense> decode_dense_f32(std::string_view name) const;
};

}  // namespace tarn_core::model
