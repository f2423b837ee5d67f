// The Region class.
#include "bindings/python/areas.hpp"
#include "bindings/python/classes.hpp"
#include "bindings/python/frame/call.hpp"
#include "bindings/python/frame/members.hpp"
#include "domain/text.hpp"

namespace quorvel::bindings {
namespace {

using py::call0;
using py::call_self;

template <Region (*Make)()>
PyObject* named(PyObject*, PyObject*) {
  return call0([] { return Make(); });
}

const py::Signature kParse{"Region", "parse", {"name"}};
PyObject* parse(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::call(kParse, args, nargs, kwnames, [](std::string name) { return Region::parse(name); });
}

const py::Signature kUnlisted{"Region", "unlisted", {"name"}};
PyObject* unlisted(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::call(kUnlisted, args, nargs, kwnames, [](std::string name) { return Region::unlisted(name); });
}

PyObject* supported(PyObject*, PyObject*) {
  return call0([] {
    auto all = Region::supported();
    return std::vector<Region>(all.begin(), all.end());
  });
}

PyObject* get_name(PyObject* self, void*) {
  return call_self<Region>(self, [](Region& r) { return std::string(r.name()); });
}

PyObject* region_str(PyObject* self) {
  return call_self<Region>(self, [](Region& r) { return std::string(r.name()); });
}

PyObject* region_repr(PyObject* self) {
  return call_self<Region>(self, [](Region& r) {
    return "Region(" + quote(r.name()) + ", is_supported=" + (r.is_supported() ? "true" : "false") + ")";
  });
}

PyObject* region_richcompare(PyObject* a, PyObject* b, int op) {
  return py::entry([&]() -> py::Ref {
    if ((op != Py_EQ && op != Py_NE) || !py::is_instance<Region>(b)) return py::Ref::borrow(Py_NotImplemented);
    bool equal = py::value_of<Region>(a) == py::value_of<Region>(b);
    return py::to_python(op == Py_EQ ? equal : !equal);
  });
}

Py_hash_t region_hash(PyObject* self) {
  return py::entry([&]() -> Py_hash_t {
    auto h = static_cast<Py_hash_t>(py::value_of<Region>(self).hash());
    return h == -1 ? -2 : h;
  });
}

}  // namespace

PyTypeObject* create_Region() {
  constexpr int kFast = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;
  constexpr int kNone = METH_NOARGS | METH_STATIC;
  py::ClassSpec spec{"Region", "An AWS region, closed over the five that run DazodUVe plus a named escape hatch.",
                     sizeof(py::Instance<Region>), py::dealloc_instance<Region>};
  spec.methods = {
      {"us_east_1", named<&Region::us_east_1>, kNone, "us_east_1()\n--\n\nThe region us-east-1."},
      {"us_east_2", named<&Region::us_east_2>, kNone, "us_east_2()\n--\n\nThe region us-east-2."},
      {"us_west_2", named<&Region::us_west_2>, kNone, "us_west_2()\n--\n\nThe region us-west-2."},
      {"eu_west_1", named<&Region::eu_west_1>, kNone, "eu_west_1()\n--\n\nThe region eu-west-1."},
      {"ap_northeast_1", named<&Region::ap_northeast_1>, kNone, "ap_northeast_1()\n--\n\nThe region ap-northeast-1."},
      {"parse", py::as_cfunction(parse), kFast,
       "parse(name)\n--\n\nOne of the five regions by its exact name; any other name is refused with "
       "InvalidArgError."},
      {"unlisted", py::as_cfunction(unlisted), kFast,
       "unlisted(name)\n--\n\nAny region by name: a known name gives that region, any other an unlisted one."},
      {"supported", supported, kNone, "supported()\n--\n\nThe five regions that carry DazodUVe, in order."},
  };
  spec.getters = {
      {"name", get_name, nullptr, "The wire spelling, which is also the endpoint's middle segment.", nullptr},
      {"is_supported", py::field<&Region::is_supported>, nullptr,
       "Whether this is one of the five rather than an opted-into unlisted name.", nullptr},
  };
  spec.slots = {
      {Py_tp_str, reinterpret_cast<void*>(region_str)},
      {Py_tp_repr, reinterpret_cast<void*>(region_repr)},
      {Py_tp_richcompare, reinterpret_cast<void*>(region_richcompare)},
      {Py_tp_hash, reinterpret_cast<void*>(region_hash)},
  };
  return py::create_type(std::move(spec));
}

}  // namespace quorvel::bindings

