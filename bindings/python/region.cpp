// The Region class.
#include "bindings/python/areas.hpp"
#include "bindings/python/classes.hpp"
#include "bindings/python/frame/members.hpp"
#include "bindings/python/frame/rows.hpp"
#include "domain/text.hpp"

namespace quorvel::bindings {
namespace {

using py::call_self;

PyObject* get_name(PyObject* self, void*) {
  return call_self<Region>(self, [](Region& r) { return std::string(r.name()); });
}

// Gives the same text as name, so a Region can be put into a formatted string where the bare name
// is wanted.
PyObject* region_str(PyObject* self) {
  return call_self<Region>(self, [](Region& r) { return std::string(r.name()); });
}

// Adds the support flag to the name, so an unlisted region can be told from a listed one in a log.
// The flag is printed in lower case, unlike a Python bool.
PyObject* region_repr(PyObject* self) {
  return call_self<Region>(self, [](Region& r) {
    return "Region(" + quote(r.name()) + ", is_supported=" + (r.is_supported() ? "true" : "false") + ")";
  });
}

// Answers equality and inequality between two regions; there is no ordering.
PyObject* region_richcompare(PyObject* a, PyObject* b, int op) {
  return py::entry([&]() -> py::Ref {
    // NotImplemented lets Python try the other operand and then fall back: == with a string ends
    // up False, while < raises TypeError. Only b is tested because Python calls this slot with a
    // Region as a.
    if ((op != Py_EQ && op != Py_NE) || !py::is_instance<Region>(b)) return py::Ref::borrow(Py_NotImplemented);
    bool equal = py::value_of<Region>(a) == py::value_of<Region>(b);
    // One comparison serves both operators. For two equal regions, Py_EQ gives True and Py_NE
    // gives the negation, False.
    return py::to_python(op == Py_EQ ? equal : !equal);
  });
}

// Needed beside the comparison: Python makes a type that defines equality without a hash
// unhashable, and regions could then not be dict keys.
Py_hash_t region_hash(PyObject* self) {
  return py::entry([&]() -> Py_hash_t {
    auto h = static_cast<Py_hash_t>(py::value_of<Region>(self).hash());
    // Python reserves -1 from a hash slot as the sign of an exception. A value that casts to -1 is
    // therefore returned as -2; the collision this may cause is harmless, since equality still
    // decides.
    return h == -1 ? -2 : h;
  });
}

}  // namespace

PyTypeObject* create_Region() {
  auto spec = py::spec_for<Region>("Region",
                                   "An AWS region, closed over the five that run DazodUVe plus a named escape hatch.");
  spec.methods = py::rows({
      py::static_method<Region, "us_east_1()", &Region::us_east_1>("The region us-east-1."),
      py::static_method<Region, "us_east_2()", &Region::us_east_2>("The region us-east-2."),
      py::static_method<Region, "us_west_2()", &Region::us_west_2>("The region us-west-2."),
      py::static_method<Region, "eu_west_1()", &Region::eu_west_1>("The region eu-west-1."),
      py::static_method<Region, "ap_northeast_1()", &Region::ap_northeast_1>("The region ap-northeast-1."),
      py::static_method<Region, "parse(name)", [](std::string name) { return Region::parse(name); }>(
          "One of the five regions by its exact name; any other name is refused with InvalidArgError."),
      py::static_method<Region, "unlisted(name)", [](std::string name) { return Region::unlisted(name); }>(
          "Any region by name: a known name gives that region, any other an unlisted one."),
      py::static_method<Region, "supported()",
                        [] {
                          // Copies the range into a vector in its own order, which gives the
                          // binding a container that it owns.
                          auto all = Region::supported();
                          return std::vector<Region>(all.begin(), all.end());
                        }>("The five regions that carry DazodUVe, in order."),
  });
  spec.getters = {
      {"name", get_name, nullptr, "The wire spelling, which is also the endpoint's middle segment.", nullptr},
      {"is_supported", py::field<&Region::is_supported>, nullptr,
       "Whether this is one of the five rather than an opted-into unlisted name.", nullptr},
  };
  // The comparison and hash slots belong together. Equal regions must have equal hashes, so a
  // change to what equality looks at has to be matched in Region::hash.
  spec.slots = {
      py::str_of(region_str),
      py::repr_of(region_repr),
      {Py_tp_richcompare, reinterpret_cast<void*>(region_richcompare)},
      {Py_tp_hash, reinterpret_cast<void*>(region_hash)},
  };
  return py::create_type(std::move(spec));
}

}  // namespace quorvel::bindings
