// The binding helpers driven through a real interpreter: probe functions and
// a probe class parse their arguments with the glue and echo the converted
// values, and Python expressions call them, so binding and conversion are
// seen exactly as a caller sees them.
#include "glue/python.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "glue/guard.h"
#include "glue/heap_type.h"
#include "glue/method_def.h"
#include "glue/py_ref.h"
#include "glue/signature.h"

namespace tarn_native::glue {
namespace {

PyObject* to_py(bool v) {
  return PyBool_FromLong(v);
}
PyObject* to_py(int32_t v) {
  return PyLong_FromLongLong(v);
}
PyObject* to_py(int64_t v) {
  return PyLong_FromLongLong(v);
}
PyObject* to_py(uint32_t v) {
  return PyLong_FromUnsignedLongLong(v);
}
PyObject* to_py(uint64_t v) {
  return PyLong_FromUnsignedLongLong(v);
}
PyObject* to_py(double v) {
  return PyFloat_FromDouble(v);
}
PyObject* to_py(float v) {
  return PyFloat_FromDouble(v);
}
PyObject* to_py(const std::string& v) {
  return PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
}
template <class T>
PyObject* to_py(const std::optional<T>& v) {
  return v ? to_py(*v) : Py_NewRef(Py_None);
}

// echo(x): converts x as T and returns the result.
template <class T>
PyObject* echo(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature<1> SIG{"echo", {"x"}, 1};
  T x{};
  if (!parse(SIG, args, nargs, kwnames, x)) return nullptr;
  return to_py(x);
}

// f(a, b='dflt', c=False) and the class T with the same constructor: both
// return the tuple of converted arguments.
constexpr Signature<3> F_SIG{"f", {"a", "b", "c"}, 1};
constexpr Signature<3> T_SIG{"T", {"a", "b", "c"}, 1};

PyObject* f_probe(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  int32_t a = 0;
  std::string b = "dflt";
  bool c = false;
  if (!parse(F_SIG, args, nargs, kwnames, a, b, c)) return nullptr;
  return Py_BuildValue("(is#O)", a, b.data(), static_cast<Py_ssize_t>(b.size()),
                       c ? Py_True : Py_False);
}

PyObject* t_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  int32_t a = 0;
  std::string b = "dflt";
  bool c = false;
  if (!parse(T_SIG, args, kwargs, a, b, c)) return nullptr;
  return Py_BuildValue("(is#O)", a, b.data(), static_cast<Py_ssize_t>(b.size()),
                       c ? Py_True : Py_False);
}

PyObject* boom(PyObject*, PyObject*) {
  return guard([]() -> PyObject* { throw std::runtime_error("boom"); });
}

// (status, whether the fault is set) of an int entry point that throws.
PyObject* boom_int(PyObject*, PyObject*) {
  const int status = guard([]() -> int { throw 42; });
  const bool fault_set = PyErr_ExceptionMatches(internal_fault_type());
  PyErr_Clear();
  return Py_BuildValue("(iO)", status, fault_set ? Py_True : Py_False);
}

PyMethodDef PROBES[] = {
    {"f", as_cfunction(f_probe), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"boolean", as_cfunction(echo<bool>), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"i32", as_cfunction(echo<int32_t>), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"i64", as_cfunction(echo<int64_t>), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"u32", as_cfunction(echo<uint32_t>), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"u64", as_cfunction(echo<uint64_t>), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"f64", as_cfunction(echo<double>), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"f32", as_cfunction(echo<float>), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"text", as_cfunction(echo<std::string>), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"opt_u32", as_cfunction(echo<std::optional<uint32_t>>), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"boom", as_cfunction(boom), METH_NOARGS, nullptr},
    {"boom_int", as_cfunction(boom_int), METH_NOARGS, nullptr},
};

PyType_Slot T_SLOTS[] = {{Py_tp_new, reinterpret_cast<void*>(t_new)}, {0, nullptr}};
PyType_Spec T_SPEC = {"probe.T", 0, 0, Py_TPFLAGS_DEFAULT, T_SLOTS};

// The interpreter is started once for the whole binary and never finalised,
// like the process-wide state of the module itself.
class PythonEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    Py_InitializeEx(0);
    globals_ = PyDict_New();
    PyDict_SetItemString(globals_, "__builtins__", PyEval_GetBuiltins());
    for (PyMethodDef& def : PROBES) {
      PyRef fn(PyCFunction_NewEx(&def, nullptr, nullptr));
      PyDict_SetItemString(globals_, def.ml_name, fn.get());
    }
    PyRef t(reinterpret_cast<PyObject*>(make_type(T_SPEC)));
    PyDict_SetItemString(globals_, "T", t.get());
  }
  static PyObject* globals() { return globals_; }

 private:
  static inline PyObject* globals_ = nullptr;
};

const auto* const ENV = ::testing::AddGlobalTestEnvironment(new PythonEnvironment);

// The outcome of evaluating `expr`: the repr of its value, or the exception's
// class name and text.
struct Outcome {
  std::string repr;
  std::string error_type;
  std::string error_text;
};

std::string text_of(PyObject* obj) {
  PyRef s(PyObject_Str(obj));
  const char* utf8 = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
  return utf8 ? utf8 : "<str failed>";
}

Outcome evaluate(const std::string& expr) {
  PyRef value(PyRun_String(expr.c_str(), Py_eval_input, PythonEnvironment::globals(),
                           PythonEnvironment::globals()));
  Outcome out;
  if (value) {
    PyRef repr(PyObject_Repr(value.get()));
    out.repr = text_of(repr.get());
    return out;
  }
  PyObject *type, *exc, *traceback;
  PyErr_Fetch(&type, &exc, &traceback);
  PyErr_NormalizeException(&type, &exc, &traceback);
  PyRef type_ref(type), exc_ref(exc), traceback_ref(traceback);
  // Qualified as the interpreter prints it: builtins bare, others with their module.
  PyRef module(PyObject_GetAttrString(type, "__module__"));
  PyRef qualname(PyObject_GetAttrString(type, "__qualname__"));
  const std::string module_name = module ? text_of(module.get()) : "";
  out.error_type = (module_name == "builtins" ? "" : module_name + ".") + text_of(qualname.get());
  out.error_text = exc ? text_of(exc) : "";
  return out;
}

struct Case {
  std::string expr;
  std::string repr;        // expected repr, when the call succeeds
  std::string error_type;  // expected exception class, when it fails
  std::string error_text;  // expected text; empty: the interpreter's own, not compared
};
Case ok(std::string expr, std::string repr) {
  return {std::move(expr), std::move(repr), "", ""};
}
Case err(std::string expr, std::string type, std::string text = "") {
  return {std::move(expr), "", std::move(type), std::move(text)};
}

void check(const Case& c) {
  SCOPED_TRACE(c.expr);
  const Outcome got = evaluate(c.expr);
  EXPECT_EQ(got.error_type, c.error_type);
  if (c.error_type.empty()) {
    EXPECT_EQ(got.repr, c.repr);
  } else if (!c.error_text.empty()) {
    EXPECT_EQ(got.error_text, c.error_text);
  }
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

TEST(BindTest, FastCallAndConstructorBindAlike) {
  // "$" stands for the callable: f (fast call) or T (constructor).
  const Case cases[] = {
      ok("$(1)", "(1, 'dflt', False)"),
      ok("$(1, 'x', True)", "(1, 'x', True)"),
      ok("$(c=True, a=2)", "(2, 'dflt', True)"),
      ok("$(3, b='y')", "(3, 'y', False)"),
      ok("$(*[4], **{'c': True})", "(4, 'dflt', True)"),
      err("$()", "TypeError", "$() missing required argument 'a' (pos 1)"),
      err("$(b='x')", "TypeError", "$() missing required argument 'a' (pos 1)"),
      err("$(1, 'x', True, 4)", "TypeError", "$() takes at most 3 arguments (4 given)"),
      err("$(1, d=2)", "TypeError", "$() got an unexpected keyword argument 'd'"),
      err("$(1, a=2)", "TypeError", "$() got multiple values for argument 'a'"),
      err("$(1, 'x', b='y')", "TypeError", "$() got multiple values for argument 'b'"),
      // Conversion failures name the argument, in argument order.
      err("$(1, 2)", "TypeError", "argument 'b': expected str, got int"),
      err("$('x', 2)", "TypeError",
          "argument 'a': 'str' object cannot be interpreted as an integer"),
      err("$(1, c=1)", "TypeError", "argument 'c': expected bool, got int"),
      err("$(2**31)", "OverflowError", "2147483648 is out of range for a 32-bit signed integer"),
  };
  for (const char* callable : {"f", "T"}) {
    for (const Case& c : cases) {
      check({replace_all(c.expr, "$", callable), c.repr, c.error_type,
             replace_all(c.error_text, "$", callable)});
    }
  }
}

TEST(ConvertTest, ValuesRangesAndReasons) {
  const Case cases[] = {
      // Integers: ints, bools and __index__ objects within range.
      ok("i32(2**31 - 1)", "2147483647"),
      ok("i32(-2**31)", "-2147483648"),
      ok("i32(True)", "1"),
      err("i32(-2**31 - 1)", "OverflowError",
          "-2147483649 is out of range for a 32-bit signed integer"),
      err("i32(1.5)", "TypeError",
          "argument 'x': 'float' object cannot be interpreted as an integer"),
      err("i32(None)", "TypeError",
          "argument 'x': 'NoneType' object cannot be interpreted as an integer"),
      ok("i64(-2**63)", "-9223372036854775808"),
      err("i64(2**63)", "OverflowError"),
      ok("u32(2**32 - 1)", "4294967295"),
      err("u32(2**32)", "OverflowError",
          "4294967296 is out of range for a 32-bit unsigned integer"),
      err("u32(-1)", "OverflowError"),
      ok("u64(2**64 - 1)", "18446744073709551615"),
      err("u64(2**64)", "OverflowError"),
      err("u64(-1)", "OverflowError"),
      // Floats: anything the interpreter's float conversion takes.
      ok("f64(1)", "1.0"),
      ok("f64(False)", "0.0"),
      ok("f64(float('nan'))", "nan"),
      ok("f64(float('-inf'))", "-inf"),
      err("f64('1')", "TypeError", "argument 'x': must be real number, not str"),
      err("f64(None)", "TypeError", "argument 'x': must be real number, not NoneType"),
      err("f64(10**400)", "OverflowError"),
      ok("f32(0.1)", "0.10000000149011612"),
      ok("f32(1e39)", "inf"),
      ok("f32(-1e39)", "-inf"),
      // The nearest float: just above FLT_MAX rounds down, from half an ulp above it up.
      ok("f32(3.4028234663852886e38 + 1e31)", "3.4028234663852886e+38"),
      ok("f32(3.4028235677973366e38)", "inf"),
      // Booleans: True or False only.
      ok("boolean(True)", "True"),
      ok("boolean(False)", "False"),
      err("boolean(1)", "TypeError", "argument 'x': expected bool, got int"),
      err("boolean(None)", "TypeError", "argument 'x': expected bool, got NoneType"),
      // Strings.
      ok("text('h\\u00e9')", "'h\u00e9'"),
      ok("text(str.__new__(type('S', (str,), {}), 'sub'))", "'sub'"),
      err("text(b'x')", "TypeError", "argument 'x': expected str, got bytes"),
      err("text(None)", "TypeError", "argument 'x': expected str, got NoneType"),
      err("text('\\ud800')", "UnicodeEncodeError"),
      // Optionals: None, or the value converted as usual.
      ok("opt_u32(None)", "None"),
      ok("opt_u32(7)", "7"),
      err("opt_u32('a')", "TypeError",
          "argument 'x': 'str' object cannot be interpreted as an integer"),
      err("opt_u32(x=-1)", "OverflowError"),
  };
  for (const Case& c : cases) check(c);
}

TEST(ConvertTest, NumpyBoolIsABool) {
  PyRef numpy(PyImport_ImportModule("numpy"));
  if (!numpy) {
    PyErr_Clear();
    GTEST_SKIP() << "numpy is not installed";
  }
  PyDict_SetItemString(PythonEnvironment::globals(), "numpy", numpy.get());
  check(ok("boolean(numpy.bool_(True))", "True"));
  check(ok("boolean(numpy.bool_(False))", "False"));
  check(err("boolean(numpy.int64(1))", "TypeError"));
}

TEST(GuardTest, CppExceptionBecomesInternalFault) {
  PyObject* fault = internal_fault_type();
  ASSERT_NE(fault, nullptr);
  EXPECT_TRUE(PyErr_GivenExceptionMatches(fault, PyExc_BaseException));
  EXPECT_FALSE(PyErr_GivenExceptionMatches(fault, PyExc_Exception));
  EXPECT_EQ(internal_fault_type(), fault);  // one type for the process

  // The short report goes to sys.stderr.
  PyRun_SimpleString("import io, sys\n_saved_stderr = sys.stderr\nsys.stderr = io.StringIO()\n");
  check(err("boom()", "tarn_native.InternalFault", "boom"));
  check(ok("boom_int()", "(-1, True)"));
  const Outcome report = evaluate("__import__('sys').stderr.getvalue()");
  PyRun_SimpleString("sys.stderr = _saved_stderr\n");
  EXPECT_EQ(report.repr,
            "'tarn_native: internal fault: boom\\n"
            "tarn_native: internal fault: unknown C++ exception\\n'");
}

}  // namespace
}  // namespace tarn_native::glue
