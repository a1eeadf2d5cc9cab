#include "filter/expr.h"

#include "filter/like.h"

namespace tarn_core::filter {

namespace {

using model::JsonValue;

// A field value as a filter sees it, borrowed from the document: the id, a
// JSON value, or nothing for a missing field.
struct ValueRef {
  const std::string* id = nullptr;
  const JsonValue* json = nullptr;

  bool missing() const { return id == nullptr && json == nullptr; }
  const std::string* string() const {
    if (id != nullptr) return id;
    return json->is_string() ? &json->get_ref<const std::string&>() : nullptr;
  }
  // Document numbers, whether stored unsigned, signed or float, compare as
  // 64-bit floats.
  std::optional<double> number() const {
    if (json == nullptr) return std::nullopt;
    switch (json->type()) {
      case JsonValue::value_t::number_unsigned:
        return static_cast<double>(json->get_ref<const JsonValue::number_unsigned_t&>());
      case JsonValue::value_t::number_integer:
        return static_cast<double>(json->get_ref<const JsonValue::number_integer_t&>());
      case JsonValue::value_t::number_float:
        return json->get_ref<const JsonValue::number_float_t&>();
      default:
        return std::nullopt;
    }
  }
};

ValueRef lookup(const model::Doc& doc, const std::string& field, bool names_id) {
  if (names_id) return {&doc.id, nullptr};
  return {nullptr, doc.field(field)};
}

// The equality of `=`: the value has the literal's type and the same value.
bool equals(const ValueRef& v, const Literal& literal) {
  switch (literal.index()) {
    case 0: {
      const std::string* s = v.string();
      return s != nullptr && *s == std::get<0>(literal);
    }
    case 1: {
      const std::optional<double> n = v.number();
      return n && *n == std::get<1>(literal);
    }
    case 2:
      return v.json != nullptr && v.json->is_boolean() &&
             v.json->get_ref<const JsonValue::boolean_t&>() == std::get<2>(literal);
    default:
      return v.json != nullptr && v.json->is_null();
  }
}

template <class T>
bool ordered(CompareOp op, const T& a, const T& b) {
  switch (op) {
    case CompareOp::Gt:
      return a > b;
    case CompareOp::Ge:
      return a >= b;
    case CompareOp::Lt:
      return a < b;
    case CompareOp::Le:
      return a <= b;
    default:
      return false;
  }
}

bool compare(const ValueRef& v, CompareOp op, const Literal& literal) {
  if (op == CompareOp::Eq) return equals(v, literal);
  if (op == CompareOp::Ne) return !equals(v, literal);
  if (const auto* text = std::get_if<std::string>(&literal)) {
    // std::string orders by unsigned bytes, then the shorter first.
    const std::string* s = v.string();
    return s != nullptr && ordered(op, std::string_view(*s), std::string_view(*text));
  }
  if (const auto* number = std::get_if<double>(&literal)) {
    const std::optional<double> n = v.number();
    return n && ordered(op, *n, *number);
  }
  return false;  // bool and null have no order
}

bool equals_any(const ValueRef& v, const std::vector<Literal>& literals) {
  for (const Literal& literal : literals) {
    if (equals(v, literal)) return true;
  }
  return false;
}

bool contains_all(const ValueRef& v, const std::vector<Literal>& literals) {
  if (v.json == nullptr || !v.json->is_array()) return false;
  const auto& elements = v.json->get_ref<const JsonValue::array_t&>();
  for (const Literal& literal : literals) {
    bool found = false;
    for (const JsonValue& element : elements) {
      if (equals(ValueRef{nullptr, &element}, literal)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace

bool FilterExpr::matches(const model::Doc& doc) const {
  switch (kind_) {
    case Kind::And:
      for (const FilterExpr& operand : operands_) {
        if (!operand.matches(doc)) return false;
      }
      return true;
    case Kind::Or:
      for (const FilterExpr& operand : operands_) {
        if (operand.matches(doc)) return true;
      }
      return false;
    case Kind::Not:
      return !operands_.front().matches(doc);
    default:
      return predicate_holds(doc) != negated_;
  }
}

// Kept out of line so the frame that recurses in matches() holds none of
// the predicate's locals: deep trees cost little stack, even in sanitizer builds.
[[gnu::noinline]] bool FilterExpr::predicate_holds(const model::Doc& doc) const {
  const ValueRef v = lookup(doc, field_, names_id_);
  if (v.missing()) return kind_ == Kind::IsNull;
  switch (kind_) {
    case Kind::Compare:
      return compare(v, op_, literals_.front());
    case Kind::In:
      return equals_any(v, literals_);
    case Kind::Like: {
      const std::string* s = v.string();
      return s != nullptr && like_matches(*s, pattern_);
    }
    case Kind::IsNull:
      return v.json != nullptr && v.json->is_null();
    case Kind::ContainAll:
      return contains_all(v, literals_);
    case Kind::HasPrefix: {
      const std::string* s = v.string();
      return s != nullptr && std::string_view(*s).starts_with(text_);
    }
    case Kind::HasSuffix: {
      const std::string* s = v.string();
      return s != nullptr && std::string_view(*s).ends_with(text_);
    }
    default:
      return false;  // And, Or and Not never reach here
  }
}

std::optional<model::JsonValue> field_value(const model::Doc& doc, std::string_view name) {
  if (name == "id") return model::JsonValue(doc.id);
  const model::JsonValue* value = doc.field(name);
  if (value == nullptr) return std::nullopt;
  return *value;
}

}  // namespace tarn_core::filter
