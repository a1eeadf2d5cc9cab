/*
 * Implements the Collection index and column methods. Each body parses its arguments against a
 * Signature and checks any option object. It then borrows the collection handle through
 * SharedBorrow and runs the matching service call with the interpreter lock released. The Result
 * becomes None, a raised error or a Status through finish. One body serves a method and its status
 * twin, picked by status_form. A conversion failure before the borrow returns nullptr in both
 * forms, while a failure after it goes through finish_raised so the twin reports it as a Status.
 */
#include "collection/index_ops.h"

#include <optional>
#include <string>
#include <utility>

#include "collection/helpers.h"
#include "glue/converters.h"
#include "glue/signature.h"
#include "options.h"
#include "params/index_params.h"
#include "pymodels/schema.h"
#include "service/index_ops.h"

namespace tarn_native::collection {

namespace {

namespace service = tarn_core::service;
using tarn_core::Result;

// None, or an instance of the option class (`ok` says whether it is one).
bool option_or_none(PyObject* obj, const char* name, const char* expected, bool ok) {
  // None and a recognised option pass at once; any other object yields what glue::wrong_kind
  // returns, which callers treat as failure with the error set.
  return obj == Py_None || ok || glue::wrong_kind(name, expected, obj);
}

// The method's result: None or the raised error; the twin's Status.
PyObject* finish(const Result<void>& r, bool status_form) {
  // The twin hands r to status_from and so never raises for a service error.
  if (status_form) return status_from(r);
  if (!r) return raise_core(r.error());
  Py_RETURN_NONE;
}

// A Python error already set, as the method's result.
PyObject* finish_raised(bool status_form) {
  // The error is already set: the plain form returns nullptr so Python raises it, and the twin
  // returns an error Status in its place.
  return status_form ? status::status_err() : nullptr;
}

// The column record of a FieldSchema or VectorSchema object, or none.
std::optional<service::ColumnSchema> column_schema(PyObject* obj) {
  // FieldSchema is tried before VectorSchema, and the record is copied; an object that is neither
  // gives nullopt so each caller raises its own ValueError.
  if (const auto* field = pymodels::field_schema_record(obj)) return *field;
  if (const auto* vector = pymodels::vector_schema_record(obj)) return *vector;
  return std::nullopt;
}

}  // namespace

PyObject* create_index_body(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw,
                            bool status_form) {
  // The 2 matches the leading parameters a call must supply, field_name and index_param; option
  // may be left out and stays None.
  const glue::Signature<3> sig{status_form ? "create_index_status" : "create_index",
                               {"field_name", "index_param", "option"},
                               2};
  std::string field_name;
  PyObject* index_param = nullptr;
  PyObject* option = Py_None;
  if (!glue::parse(sig, args, n, kw, field_name, index_param, option)) return nullptr;
  std::optional<uint32_t> concurrency;
  // Concurrency doubles as the kind check: only an IndexOption yields a value, so any other
  // non-None object is rejected before a handle is borrowed.
  if (option != Py_None) {
    concurrency = options::index_option_concurrency(option);
    if (!option_or_none(option, "option", "IndexOption", concurrency.has_value())) return nullptr;
  }
  // From here on, failures go through finish_raised so that the twin reports them as a Status.
  SharedBorrow borrow(self);
  service::Handle& h = borrow.handle();
  std::optional<tarn_core::model::JsonValue> param;
  if (!params::parse_index_param(index_param, param)) return finish_raised(status_form);
  // parse_index_param can succeed yet leave param empty, as for None; that case is rejected here
  // rather than passed to the service.
  if (!param) {  // None is no index parameter object either
    PyErr_SetString(PyExc_ValueError, "unsupported index_param type");
    return finish_raised(status_form);
  }
  bool interrupted = false;
  // The service checks poll while it builds; if the wait is cut short by a signal, interrupted is
  // set and the result is ignored.
  auto r = without_gil_interruptible(
      [&](const service::CancelPoll& poll) {
        return service::create_index(h, field_name, std::move(*param), concurrency, poll);
      },
      interrupted);
  if (interrupted) return nullptr;  // both forms raise what the signal handler raised
  return finish(r, status_form);
}

PyObject* optimize_body(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw,
                        bool status_form) {
  const glue::Signature<1> sig{status_form ? "optimize_status" : "optimize", {"option"}, 1};
  PyObject* option = nullptr;
  if (!glue::parse(sig, args, n, kw, option)) return nullptr;
  // Anything that is not an OptimizeOption gives an empty result.
  const auto values = options::optimize_option_values(option);
  // The comma expression drops wrong_kind's result and returns nullptr, so both forms raise this
  // as a conversion failure.
  if (!values) return glue::wrong_kind("option", "OptimizeOption", option), nullptr;
  // The four flags are copied into the service's step set, and checkpoint is passed on its own.
  service::OptimizeSteps steps;
  steps.compact_docs = values->compact_docs;
  steps.sort_by_id = values->sort_by_id;
  steps.prune_orphan_columns = values->prune_orphan_columns;
  steps.rebuild_ann_metadata = values->rebuild_ann_metadata;
  SharedBorrow borrow(self);
  service::Handle& h = borrow.handle();
  bool interrupted = false;
  auto r = without_gil_interruptible(
      [&](const service::CancelPoll& poll) {
        return service::optimize(h, steps, values->checkpoint, poll);
      },
      interrupted);
  if (interrupted) return nullptr;  // both forms raise what the signal handler raised
  return finish(r, status_form);
}

PyObject* add_column_body(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw,
                          bool status_form) {
  const glue::Signature<3> sig{status_form ? "add_column_status" : "add_column",
                               {"field_schema", "expression", "option"},
                               1};
  PyObject* field_schema = nullptr;
  std::string expression;
  PyObject* option = Py_None;
  // The option's concurrency is computed even for None but is only used to check its kind; unlike
  // create_index, it is not passed to the service.
  if (!glue::parse(sig, args, n, kw, field_schema, expression, option) ||
      !option_or_none(option, "option", "AddColumnOption",
                      options::add_column_option_concurrency(option).has_value())) {
    return nullptr;
  }
  SharedBorrow borrow(self);
  service::Handle& h = borrow.handle();
  std::optional<service::ColumnSchema> column = column_schema(field_schema);
  if (!column) {
    PyErr_SetString(PyExc_ValueError, "add_column requires a FieldSchema or VectorSchema");
    return finish_raised(status_form);
  }
  // The call is not interruptible, and the column record is moved into the service.
  auto r = without_gil([&] { return service::add_column(h, std::move(*column), expression); });
  return finish(r, status_form);
}

PyObject* alter_column_body(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw,
                            bool status_form) {
  const glue::Signature<4> sig{status_form ? "alter_column_status" : "alter_column",
                               {"old_name", "new_name", "field_schema", "option"},
                               1};
  std::string old_name;
  // new_name and column stay empty when not given and reach the service as empty optionals.
  std::optional<std::string> new_name;
  PyObject* field_schema = Py_None;
  PyObject* option = Py_None;
  if (!glue::parse(sig, args, n, kw, old_name, new_name, field_schema, option) ||
      !option_or_none(option, "option", "AlterColumnOption",
                      options::alter_column_option_concurrency(option).has_value())) {
    return nullptr;
  }
  SharedBorrow borrow(self);
  service::Handle& h = borrow.handle();
  std::optional<service::ColumnSchema> column;
  // A field_schema of None means no new schema, and only other objects must convert.
  if (field_schema != Py_None) {
    column = column_schema(field_schema);
    if (!column) {
      PyErr_SetString(PyExc_ValueError,
                      "alter_column field_schema must be a FieldSchema or VectorSchema");
      return finish_raised(status_form);
    }
  }
  auto r = without_gil([&] { return service::alter_column(h, old_name, new_name, column); });
  return finish(r, status_form);
}

PyObject* drop_index_body(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw,
                          bool status_form) {
  const glue::Signature<1> sig{status_form ? "drop_index_status" : "drop_index", {"field_name"}, 1};
  std::string field_name;
  if (!glue::parse(sig, args, n, kw, field_name)) return nullptr;
  SharedBorrow borrow(self);
  service::Handle& h = borrow.handle();
  // Neither drop method takes an option; the name goes straight to the service.
  auto r = without_gil([&] { return service::drop_index(h, field_name); });
  return finish(r, status_form);
}

PyObject* drop_column_body(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw,
                           bool status_form) {
  const glue::Signature<1> sig{
      status_form ? "drop_column_status" : "drop_column", {"field_name"}, 1};
  std::string field_name;
  if (!glue::parse(sig, args, n, kw, field_name)) return nullptr;
  SharedBorrow borrow(self);
  service::Handle& h = borrow.handle();
  auto r = without_gil([&] { return service::drop_column(h, field_name); });
  return finish(r, status_form);
}

}  // namespace tarn_native::collection
