// The TunnelIdentity class: the host's secret seed and the VM's public key
// that a tunnel checks the far end against.
#include <string>

#include "bindings/python/areas.hpp"
#include "bindings/python/classes.hpp"
#include "bindings/python/frame/construct.hpp"
#include "bindings/python/frame/members.hpp"

namespace quorvel::bindings {
namespace {

using py::call_self;

PyObject* identity_repr(PyObject* self) {
  return call_self<TunnelIdentity>(self, [](TunnelIdentity& t) {
    return "TunnelIdentity(vm_public_key=" + t.vm_public_key_base64() + ", host_seed=<redacted>)";
  });
}

// Equal when seed and key are byte-for-byte equal; the seeds are compared in
// constant time. No ordering, and no hash: the value holds a secret.
PyObject* identity_richcompare(PyObject* a, PyObject* b, int op) {
  return py::entry([&]() -> py::Ref {
    if ((op != Py_EQ && op != Py_NE) || !py::is_instance<TunnelIdentity>(b))
      return py::Ref::borrow(Py_NotImplemented);
    const bool equal = py::value_of<TunnelIdentity>(a) == py::value_of<TunnelIdentity>(b);
    return py::to_python(op == Py_EQ ? equal : !equal);
  });
}

}  // namespace

PyTypeObject* create_TunnelIdentity() {
  auto spec = py::constructible_spec_for<TunnelIdentity, "TunnelIdentity(host_seed, vm_public_key)",
                                         [](std::string host_seed, std::string vm_public_key) {
                                           return TunnelIdentity::from_base64(host_seed, vm_public_key);
                                         }>(
      "The host's secret seed and the VM's X25519 public key, both 32 bytes as standard base64: what a tunnel "
      "checks the VM's daemon against. The seed is a secret: it never appears in the repr; store it only where the "
      "agent token goes.");
  spec.getters = {
      {"host_seed", py::field<&TunnelIdentity::host_seed_base64>, nullptr,
       "The host seed as standard base64: the secret half.", nullptr},
      {"vm_public_key", py::field<&TunnelIdentity::vm_public_key_base64>, nullptr,
       "The VM's public key as standard base64: safe to print and compare.", nullptr},
  };
  spec.slots = {
      {Py_tp_repr, reinterpret_cast<void*>(identity_repr)},
      {Py_tp_richcompare, reinterpret_cast<void*>(identity_richcompare)},
      {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
  };
  return py::create_type(std::move(spec));
}

}  // namespace quorvel::bindings
