#pragma once
// What the collection service's binding files share: the Collection
// object's layout and borrow rule, running core calls without the
// interpreter lock, argument binding with keyword-only parameters, and the
// list conversions between Python objects and engine records.
// Thread safety: call with the interpreter lock held (without_gil releases
// it for the call it is given).

#include "glue/python.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "glue/py_ref.h"
#include "glue/signature.h"
#include "model/doc.h"
#include "result.h"
#include "service/cancellable.h"
#include "service/handle.h"
#include "status.h"

namespace tarn_native::collection {

// The Python Collection object: the handle record and its borrow state.
// Borrows are counted with the interpreter lock held, before it is released
// for a core call and after it is taken back.
struct CollectionObject {
  PyObject_HEAD std::shared_ptr<tarn_core::service::Handle> handle;
  int calls_in_progress;  // shared borrows
};

inline CollectionObject* as_collection(PyObject* self) {
  return reinterpret_cast<CollectionObject*>(self);
}

// Every method holds one for its whole call, the part without the
// interpreter lock included.
class SharedBorrow {
 public:
  explicit SharedBorrow(PyObject* self) : obj_(as_collection(self)) { ++obj_->calls_in_progress; }
  ~SharedBorrow() { --obj_->calls_in_progress; }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  tarn_core::service::Handle& handle() const { return *obj_->handle; }

 private:
  CollectionObject* obj_;
};

// set_index_option's exclusive borrow: RuntimeError "Already borrowed"
// while any other call on the handle is in progress (on another thread
// without the interpreter lock, or further up this one's stack). Returns
// false with the error set.
bool check_exclusive_borrow(PyObject* self);

// Runs `f` with the interpreter lock released and returns its result. `f`
// must not touch any Python object.
template <class F>
auto without_gil(F&& f) -> decltype(f()) {
  struct Reacquire {
    PyThreadState* state;
    ~Reacquire() { PyEval_RestoreThread(state); }
  } reacquire{PyEval_SaveThread()};
  return f();
}

// Runs `f(poll)` with the interpreter lock released, for a long operation
// that `poll` may cancel (service/cancellable.h): each time the service
// polls, on this thread while it waits, the poll takes the interpreter lock
// back, runs the signal handlers (PyErr_CheckSignals) and gives the lock up
// again. When a handler raised (Ctrl-C's KeyboardInterrupt), the poll asks
// the operation to stop and `interrupted` is set: the exception is left set
// for the caller to return, whatever the operation's result, since a
// handler's exception must reach the caller. `f` must not touch any Python
// object.
template <class F>
auto without_gil_interruptible(F&& f, bool& interrupted)
    -> decltype(f(std::declval<const tarn_core::service::CancelPoll&>())) {
  interrupted = false;
  struct Reacquire {
    PyThreadState* state;
    ~Reacquire() { PyEval_RestoreThread(state); }
  } reacquire{PyEval_SaveThread()};
  const tarn_core::service::CancelPoll poll = [&] {
    PyEval_RestoreThread(reacquire.state);
    if (PyErr_CheckSignals() != 0) interrupted = true;
    reacquire.state = PyEval_SaveThread();
    return interrupted;
  };
  return f(poll);
}

// Raises the Python exception of an engine error; returns nullptr.
inline std::nullptr_t raise_core(const tarn_core::TarnError& e) {
  return status::raise(status::pyerr_from_core_err(e));
}

// A Status for a finished operation: ok, or status_err of the error the
// raising form would have raised (which must be set, or `error` given).
PyObject* status_from(const tarn_core::Result<void>& r);

// glue::parse with the parameters from `positional` on keyword-only.
template <size_t N, class... T>
bool parse_keywords(const glue::Signature<N>& sig, size_t positional, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, T&... outs) {
  if (static_cast<size_t>(nargs) > positional) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zu positional argument%s (%zd given)",
                 sig.function, positional, positional == 1 ? "" : "s", nargs);
    return false;
  }
  return glue::parse(sig, args, nargs, kwnames, outs...);
}

// Argument converters of the collection methods (glue/converters.h's conventions: a
// refused value raises TypeError "argument '{name}': {reason}").
// A sequence other than a str whose every item is a Doc: copies of their
// records, in order, except that plain dense vectors borrow the floats of
// the Doc objects instead of copying them (the document store copies what it
// keeps, so a write makes one copy of each vector, not two, and leaves no
// freed buffer between the stored documents). `keep` then holds those
// objects (a tuple of them, so changes to the caller's list do not matter;
// a Doc's record never changes) and must be held, with the interpreter
// lock's reference counts, until `out` is destroyed. Nothing writes the
// floats of a document being written.
bool docs_arg(PyObject* obj, const char* name, std::vector<tarn_core::model::Doc>& out,
              glue::PyRef& keep);
// A sequence other than a str of str.
bool str_list_arg(PyObject* obj, const char* name, std::vector<std::string>& out);
// None, or a sequence other than a str of str.
bool optional_str_list_arg(PyObject* obj, const char* name,
                           std::optional<std::vector<std::string>>& out);

// A new list of Doc objects made from `docs` (moved in), or nullptr with the
// error set; the objects made before a failure are released.
PyObject* doc_list(std::vector<tarn_core::model::Doc> docs);

}  // namespace tarn_native::collection
