/*
 * These are the Python module functions for configuration, bound to the method-table entries at
 * the end of the file. init converts its keyword arguments to JSON entries, then replaces the core
 * configuration with the interpreter lock released. After that it raises any conversion error it
 * held back, or warns about names the core reports as unapplied. get_config rebuilds a dict from
 * the stored entries. require_module reports a failed import as ImportError, and the two jieba
 * functions set and read the dictionary directory through the full-text engine.
 */
#include "config.h"

#include <string>
#include <utility>

#include "collection/helpers.h"
#include "convert/json.h"
#include "engine/fts/default_segmenter.h"
#include "glue/converters.h"
#include "glue/guard.h"
#include "glue/method_def.h"
#include "glue/py_ref.h"
#include "glue/signature.h"
#include "service/config.h"
#include "status.h"

namespace tarn_native::config {

namespace {

using glue::guard;
using glue::PyRef;
namespace service = tarn_core::service;

// A pending exception, held while the core is called, then set again.
struct HeldError {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  void fetch() { PyErr_Fetch(&type, &value, &traceback); }
  bool held() const { return type != nullptr; }
  // Each field is set to null as it is handed to PyErr_Restore, so the destructor only releases an
  // exception that was never restored.
  void restore() {
    PyErr_Restore(std::exchange(type, nullptr), std::exchange(value, nullptr),
                  std::exchange(traceback, nullptr));
  }
  // This drops a held error when init returns early, such as when the core's own error is raised
  // instead.
  ~HeldError() {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
  }
};

// Returns false with the Python error set if the import, the lookup, the string or the call fails.
// The call also fails when warning filters turn the UserWarning into an exception.
bool warn_unapplied(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) {
    // Names are joined with a separator, so {"log_type", "log_level"} becomes "log_type,
    // log_level".
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  const std::string message =
      "tarn.init(): the following parameters are accepted but not yet applied in tarn-native: " +
      joined + ". They are stored for inspection via get_config() only.";
  PyRef warnings(PyImport_ImportModule("warnings"));
  if (!warnings) return false;
  PyRef warn(PyObject_GetAttrString(warnings.get(), "warn"));
  if (!warn) return false;
  PyRef text(glue::new_str(message));
  if (!text) return false;
  PyRef result(PyObject_CallOneArg(warn.get(), text.get()));  // no category: UserWarning
  return static_cast<bool>(result);
}

PyObject* module_init(PyObject*, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    // All configuration arrives by keyword, so any positional argument raises TypeError before
    // anything is stored.
    if (PyTuple_GET_SIZE(args) != 0) {
      PyErr_Format(PyExc_TypeError, "init() takes no positional arguments (%zd given)",
                   PyTuple_GET_SIZE(args));
      return nullptr;
    }
    // Keywords in call order up to the first whose value does not convert;
    // that failure is raised after the ones before it are stored.
    service::ConfigEntries entries;
    HeldError failure;
    if (kwargs != nullptr) {
      Py_ssize_t pos = 0;
      PyObject* key;    // borrowed
      PyObject* value;  // borrowed
      while (PyDict_Next(kwargs, &pos, &key, &value)) {
        std::string name;
        tarn_core::model::JsonValue json;
        if (!glue::convert(key, "kwargs", name) || !convert::py_to_json(value, json)) {
          // Fetching clears the error indicator, so the core call and any error it raises run as
          // if no exception were pending.
          failure.fetch();
          break;
        }
        entries.emplace_back(std::move(name), std::move(json));
      }
    }
    // Building the pool waits for its threads to start.
    auto unapplied =
        collection::without_gil([&] { return service::replace_config(std::move(entries)); });
    // A core error takes precedence, and the held conversion error is released unraised when
    // failure goes out of scope.
    if (!unapplied) return status::raise(status::pyerr_from_core_err(unapplied.error()));
    // The entries before the failing keyword are already stored at this point, and only then is
    // the conversion error raised.
    if (failure.held()) {
      failure.restore();
      return nullptr;
    }
    // The warning comes after the store, so if it raises, init fails while the new configuration
    // stays in place.
    if (!unapplied->empty() && !warn_unapplied(*unapplied)) return nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* module_get_config(PyObject*, PyObject*) {
  return guard([&]() -> PyObject* {
    auto entries = service::config_entries();
    if (!entries) return status::raise(status::pyerr_from_core_err(entries.error()));
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [key, value] : *entries) {
      PyRef v(convert::json_to_py(value));
      // On any failure the partly built dict is released by its PyRef, and the Python error from
      // the conversion or insert stays set.
      if (!v || PyDict_SetItemString(dict.get(), key.c_str(), v.get()) != 0) return nullptr;
    }
    return dict.release();
  });
}

PyObject* module_require_module(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return guard([&]() -> PyObject* {
    static constexpr glue::Signature<2> SIG{"require_module", {"module_name", "install_hint"}, 1};
    PyObject* name = nullptr;
    std::string hint;
    if (!glue::parse(SIG, args, n, kw, name, hint)) return nullptr;
    // The name is kept as an object so PyImport_Import receives it unchanged, and only a str is
    // accepted.
    if (!PyUnicode_Check(name)) return glue::wrong_kind("module_name", "str", name), nullptr;
    PyRef module(PyImport_Import(name));
    if (module) Py_RETURN_NONE;
    PyErr_Clear();  // whatever the import raised, the caller hears ImportError
    std::string text = "'";
    // If the name cannot be read as UTF-8, its error is raised in place of the ImportError.
    const auto utf8 = glue::utf8_view(name);
    if (!utf8) return nullptr;
    text.append(*utf8);
    text += "' is required but not installed.";
    // For example, name "numpy" with hint "pip install numpy" gives "'numpy' is required but not
    // installed. Install it with: pip install numpy".
    if (!hint.empty()) text += " Install it with: " + hint;
    PyErr_SetString(PyExc_ImportError, text.c_str());
    return nullptr;
  });
}

PyObject* module_set_default_jieba_dict_dir(PyObject*, PyObject* const* args, Py_ssize_t n,
                                            PyObject* kw) {
  return guard([&]() -> PyObject* {
    static constexpr glue::Signature<1> SIG{"set_default_jieba_dict_dir", {"path"}, 1};
    std::string path;
    if (!glue::parse(SIG, args, n, kw, path)) return nullptr;
    // Reads and parses the dictionary file.
    auto r =
        collection::without_gil([&] { return tarn_core::engine::fts::set_jieba_dict_dir(path); });
    if (!r) {
      // Every core failure, whatever its kind, reaches Python as ValueError carrying the core
      // message.
      PyErr_SetString(PyExc_ValueError, r.error().message().c_str());
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

PyObject* module_get_default_jieba_dict_dir(PyObject*, PyObject*) {
  return guard([&]() -> PyObject* {
    auto dir = tarn_core::engine::fts::get_jieba_dict_dir();
    // An empty result means no directory is set, and it maps to None.
    if (!dir) Py_RETURN_NONE;
    return glue::new_str(*dir);
  });
}

}  // namespace

// init uses METH_VARARGS with keywords so that its keywords arrive as one dict in call order. The
// functions that take arguments by name use the fastcall form with glue::parse.
PyMethodDef INIT_DEF = {
    "init", glue::as_cfunction(module_init), METH_VARARGS | METH_KEYWORDS,
    TARN_SIGNATURE_DOC(
        "init(**kwargs)",
        "Sets the module-wide configuration from keyword arguments.\n\n"
        "`query_threads` sizes the worker pool and takes effect only on the first call that\n"
        "builds it; `memory_limit_mb` is stored as the budget that index builds check (0 turns\n"
        "it off); `log_type` and `log_level` are stored for `get_config()` but not applied, and\n"
        "draw a `UserWarning`. Every call replaces the stored configuration.")};
PyMethodDef GET_CONFIG_DEF = {
    "get_config", glue::as_cfunction(module_get_config), METH_NOARGS,
    TARN_SIGNATURE_DOC("get_config()",
                       "Returns the current global configuration as a Python dict.")};
PyMethodDef REQUIRE_MODULE_DEF = {
    "require_module", glue::as_cfunction(module_require_module), METH_FASTCALL | METH_KEYWORDS,
    TARN_SIGNATURE_DOC(
        "require_module(module_name, install_hint='')",
        "Checks that a Python module is importable and raises `ImportError` if not.")};
PyMethodDef SET_DEFAULT_JIEBA_DICT_DIR_DEF = {
    "set_default_jieba_dict_dir", glue::as_cfunction(module_set_default_jieba_dict_dir),
    METH_FASTCALL | METH_KEYWORDS,
    TARN_SIGNATURE_DOC("set_default_jieba_dict_dir(path)",
                       "Sets the directory that contains the jieba word-frequency dictionary\n"
                       "(`dict.txt`).  Call this before any jieba tokenization occurs.")};
PyMethodDef GET_DEFAULT_JIEBA_DICT_DIR_DEF = {
    "get_default_jieba_dict_dir", glue::as_cfunction(module_get_default_jieba_dict_dir),
    METH_NOARGS,
    TARN_SIGNATURE_DOC("get_default_jieba_dict_dir()",
                       "Returns the current jieba dictionary directory, or `None` if the built-in\n"
                       "dictionary is in use.")};

}  // namespace tarn_native::config
