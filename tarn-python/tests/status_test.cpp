// Engine errors to exceptions, exceptions to Status objects, and the result
// classes the collection service builds.
#include "status.h"

#include <gtest/gtest.h>

#include <string>

#include "embedded.h"
#include "glue/py_ref.h"

namespace tarn_native::status {
namespace {

using glue::PyRef;
using tarn_core::ErrorKind;
using tarn_core::TarnError;
using testing::globals;
using testing::outcome;
using testing::take_error;

// (code, message) of a Status object.
std::pair<int32_t, std::string> status_of(PyObject* obj) {
  // -999 marks a non-Status object, so a wrong type shows up as a value mismatch rather than a
  // null dereference.
  const StatusValue* value = status_value(obj);
  if (value == nullptr) return {-999, "<not a Status>"};
  return {value->code, value->message};
}

// Several engine kinds collapse onto RuntimeError with INTERNAL_ERROR, so the mapping cannot be
// inverted from the exception alone.
TEST(StatusMappingTest, EngineErrorsRoundTrip) {
  ASSERT_NE(globals(), nullptr);
  struct Case {
    ErrorKind kind;
    const char* exception;
    int32_t code;
  };
  const Case cases[] = {
      {ErrorKind::NotFound, "FileNotFoundError", NOT_FOUND},
      {ErrorKind::AlreadyExists, "FileExistsError", ALREADY_EXISTS},
      {ErrorKind::InvalidArgument, "ValueError", INVALID_ARGUMENT},
      {ErrorKind::PermissionDenied, "PermissionError", PERMISSION_DENIED},
      {ErrorKind::FailedPrecondition, "RuntimeError", INTERNAL_ERROR},
      {ErrorKind::ResourceExhausted, "RuntimeError", INTERNAL_ERROR},
      {ErrorKind::Unavailable, "RuntimeError", INTERNAL_ERROR},
      {ErrorKind::Internal, "RuntimeError", INTERNAL_ERROR},
      {ErrorKind::NotSupported, "NotImplementedError", NOT_SUPPORTED},
      {ErrorKind::Unknown, "RuntimeError", INTERNAL_ERROR},
  };
  for (const Case& c : cases) {
    // Every kind uses the same message, so only the exception type and code differ between cases.
    const TarnError err(c.kind, "collection is read-only");
    SCOPED_TRACE(err.to_string());
    // The raising form carries the bare message, without the kind's prefix.
    EXPECT_EQ(raise(pyerr_from_core_err(err)), nullptr);
    ASSERT_TRUE(PyErr_Occurred());
    PyObject *type, *value, *traceback;
    // Fetch followed by Restore reads the exception type while leaving the exception pending for
    // status_err to consume.
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_Restore(type, value, traceback);
    EXPECT_EQ(reinterpret_cast<PyTypeObject*>(type)->tp_name, std::string(c.exception));
    // The status form of the same exception.
    PyRef status(status_err());
    ASSERT_TRUE(status) << take_error();
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_EQ(status_of(status.get()),
              std::make_pair(c.code, std::string(c.exception) + ": collection is read-only"));
  }
}

TEST(StatusMappingTest, PythonExceptionsBecomeCodes) {
  ASSERT_TRUE(testing::exec(R"(
class Outer:
    class Inner(Exception):
        pass

class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")

class MyValueError(ValueError):
    pass
)"));
  struct Case {
    const char* raise;
    int32_t code;
    const char* message;
  };
  const Case cases[] = {
      {"raise FileNotFoundError('x')", 1, "FileNotFoundError: x"},
      {"raise FileExistsError('p')", 2, "FileExistsError: p"},
      {"raise ValueError('collection is read-only')", 3, "ValueError: collection is read-only"},
      {"raise ValueError()", 3, "ValueError: "},
      {"raise MyValueError('m')", 3, "MyValueError: m"},
      {"b'\\xff'.decode()", 3,
       "UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff in position 0: invalid start "
       "byte"},
      {"raise PermissionError('denied')", 4, "PermissionError: denied"},
      {"raise NotImplementedError('later')", 9, "NotImplementedError: later"},
      {"raise KeyError('k')", 8, "KeyError: 'k'"},
      {"raise IsADirectoryError('d')", 8, "IsADirectoryError: d"},
      {"raise OSError('os')", 8, "OSError: os"},
      {"raise KeyboardInterrupt()", 8, "KeyboardInterrupt: "},
      {"raise Outer.Inner('n')", 8, "Outer.Inner: n"},
      {"raise Unprintable()", 8, "Unprintable: <exception str() failed>"},
      {"raise ValueError('a\\udc80b')", 3, "ValueError: a\\udc80b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raise);
    // exec returns false when the statement raises, leaving the exception pending for status_err.
    ASSERT_FALSE(testing::exec(c.raise));
    PyRef status(status_err());
    ASSERT_TRUE(status) << take_error();
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_EQ(status_of(status.get()), std::make_pair(c.code, std::string(c.message)));
  }
}

TEST(StatusMappingTest, InternalErrorCarriesItsText) {
  ASSERT_NE(globals(), nullptr);
  // An internal error raises RuntimeError with the text unchanged.
  EXPECT_EQ(raise(py_internal_err("collection lock poisoned")), nullptr);
  EXPECT_EQ(take_error(), "RuntimeError: collection lock poisoned");
  PyRef ok(status_ok());
  // status_ok is code 0 with an empty message.
  EXPECT_EQ(status_of(ok.get()), std::make_pair(0, std::string()));
  PyRef coded(status_with_code(1, "document not found: a"));
  EXPECT_EQ(status_of(coded.get()), std::make_pair(1, std::string("document not found: a")));
}

TEST(StatusResultsTest, GettersShowTheHeldObjects) {
  PyObject* g = globals();
  ASSERT_NE(g, nullptr);
  PyRef docs = testing::eval("[Doc('a'), Doc('b')]");
  ASSERT_TRUE(docs);
  PyRef stats = testing::eval("CollectionStats()");
  // PyRef(status_ok()) takes the new reference. borrow adds a reference, so the local docs stays
  // usable afterwards.
  PyRef with_docs(status_with_docs(PyRef(status_ok()), PyRef::borrow(docs.get())));
  // An empty PyRef for the doc shows up as None on the result.
  PyRef with_doc(status_with_doc(PyRef(status_with_code(1, "missing")), PyRef()));
  PyRef with_one(
      status_with_doc(PyRef(status_ok()), PyRef::borrow(PyList_GET_ITEM(docs.get(), 0))));
  // The count is unsigned 64-bit and must reach Python as the exact int 18446744073709551615.
  PyRef with_count(status_with_count(PyRef(status_ok()), UINT64_MAX));
  PyRef with_stats(status_with_stats(PyRef(status_ok()), PyRef::borrow(stats.get())));
  PyRef with_nothing(status_with_collection(PyRef(status_with_code(8, "e")), PyRef()));
  for (auto& [name, obj] : {std::pair{"with_docs", &with_docs},
                            {"with_doc", &with_doc},
                            {"with_one", &with_one},
                            {"with_count", &with_count},
                            {"with_stats", &with_stats},
                            {"with_nothing", &with_nothing},
                            {"docs", &docs},
                            {"stats", &stats}}) {
    ASSERT_TRUE(*obj) << name << ": " << take_error();
    // PyDict_SetItemString keeps its own reference, so the PyRefs still release theirs at scope
    // end.
    PyDict_SetItemString(g, name, obj->get());
  }
  const std::pair<const char*, const char*> cases[] = {
      {"type(with_docs).__name__", "'StatusWithDocs'"},
      {"with_docs.docs == docs and with_docs.docs is not with_docs.docs", "True"},
      {"all(a is b for a, b in zip(with_docs.docs, docs))", "True"},
      {"with_docs.status is with_docs.status", "True"},
      {"(with_docs.status.code, with_docs.status.ok())", "(0, True)"},
      {"(with_doc.doc, with_doc.status.code, with_doc.status.message)", "(None, 1, 'missing')"},
      {"with_one.doc is docs[0]", "True"},
      {"with_count.count", "18446744073709551615"},
      {"with_stats.stats is stats", "True"},
      {"(type(with_nothing).__name__, with_nothing.collection)", "('StatusWithCollection', None)"},
      {"with_count.count.__class__.__name__", "'int'"},
  };
  for (const auto& [expr, repr] : cases) {
    EXPECT_EQ(outcome(expr), repr) << expr;
  }
  // Changing the list handed in changes nothing in the result.
  PyList_SetSlice(docs.get(), 0, 2, nullptr);
  EXPECT_EQ(outcome("len(with_docs.docs)"), "2");
  // count has no setter, so assignment fails with AttributeError.
  EXPECT_EQ(outcome("setattr(with_count, 'count', 1)"),
            "!AttributeError: attribute 'count' of 'tarn_native.StatusWithCount' objects is not "
            "writable");
}

}  // namespace
}  // namespace tarn_native::status
