/*
 * Exposes three module functions to Python through exported method tables. load_diskann_plugin
 * parses one path argument, discards it and sets a process-wide flag in the service config.
 * is_diskann_plugin_loaded reads that flag back. is_libaio_available answers True without checking
 * anything.
 */
#include "diskann.h"

#include <string>

#include "glue/guard.h"
#include "glue/method_def.h"
#include "glue/signature.h"
#include "service/config.h"

namespace tarn_native::diskann {

namespace {

using glue::guard;

PyObject* module_load_diskann_plugin(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return guard([&]() -> PyObject* {
    static constexpr glue::Signature<1> SIG{"load_diskann_plugin", {"path"}, 0};
    std::string path;  // accepted and ignored
    // On a parse failure nullptr is returned with parse's error set, before the flag is touched.
    if (!glue::parse(SIG, args, n, kw, path)) return nullptr;
    // Setting the flag again on a repeated call changes nothing, so every call reports success.
    tarn_core::service::set_diskann_loaded();
    // A plain int, the value the docstring calls DISKANN_PLUGIN_OK.
    return PyLong_FromLong(0);  // DISKANN_PLUGIN_OK
  });
}

PyObject* module_is_diskann_plugin_loaded(PyObject*, PyObject*) {
  return guard([] { return PyBool_FromLong(tarn_core::service::diskann_loaded()); });
}

PyObject* module_is_libaio_available(PyObject*, PyObject*) {
  Py_RETURN_TRUE;
}

}  // namespace

// METH_FASTCALL | METH_KEYWORDS matches the argument-array-and-keywords signature of
// module_load_diskann_plugin; the other two tables use METH_NOARGS, so their second parameter is
// ignored.
PyMethodDef LOAD_DISKANN_PLUGIN_DEF = {
    "load_diskann_plugin", glue::as_cfunction(module_load_diskann_plugin),
    METH_FASTCALL | METH_KEYWORDS,
    TARN_SIGNATURE_DOC("load_diskann_plugin(path='')",
                       "Activates the built-in DiskANN runtime.\n\n"
                       "The runtime is part of this module and needs no shared object: `path` is\n"
                       "accepted for compatibility but ignored. The call always succeeds, may be\n"
                       "repeated, and returns `DISKANN_PLUGIN_OK`.")};
PyMethodDef IS_DISKANN_PLUGIN_LOADED_DEF = {
    "is_diskann_plugin_loaded", glue::as_cfunction(module_is_diskann_plugin_loaded), METH_NOARGS,
    TARN_SIGNATURE_DOC("is_diskann_plugin_loaded()",
                       "Returns whether the DiskANN runtime is currently active in this process.")};
PyMethodDef IS_LIBAIO_AVAILABLE_DEF = {
    "is_libaio_available", glue::as_cfunction(module_is_libaio_available), METH_NOARGS,
    TARN_SIGNATURE_DOC(
        "is_libaio_available()",
        "Returns whether the asynchronous-I/O backend required by DiskANN is usable.\n\n"
        "The built-in runtime reads index files through a memory map and needs no\n"
        "asynchronous-I/O library, so this always reports it available.")};

}  // namespace tarn_native::diskann
