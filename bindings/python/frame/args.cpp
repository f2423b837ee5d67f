/*
 * Matches the arguments of a Python call to named parameters and turns Python objects into C++
 * values. A Signature, built from a list or parsed from text, holds the names and the place of the
 * `*`; bind uses them to fill an array of borrowed pointers, which the Extract conversions then
 * read one at a time. A refused call or value leaves a Python error set and unwinds as a C++
 * exception, to which note_current_error can add the parameter's name. Live Signatures also sit in
 * a mutex-guarded registry of raw pointers. Binding and conversion call the Python API, so they
 * need the interpreter lock.
 */
#include "bindings/python/frame/args.hpp"

#include <algorithm>
#include <mutex>

#include "domain/panic.hpp"

#include <limits>

namespace quorvel::py {

namespace {

// The Signatures alive: globals and function statics of the module.
std::mutex& registry_mutex() {
  // Built on first use, so a global Signature in another source file can register during static
  // initialisation. It is complete before that Signature is, and so is destroyed after it.
  static std::mutex m;
  return m;
}
std::vector<const Signature*>& registry() {
  static std::vector<const Signature*> all;
  return all;
}

}  // namespace

Signature::Signature(const char* class_name, const char* name, std::initializer_list<const char*> params,
                     int keyword_only_from)
    : class_name_(class_name), name_(name), params_(params) {
  // With params {a, b, c}, -1 makes all three positional, while 1 leaves only a positional and b
  // and c keyword-only.
  positional_ = keyword_only_from < 0 ? params_.size() : static_cast<std::size_t>(keyword_only_from);
  display_ = class_name_ ? std::string(class_name_) + "." + name_ + "()" : std::string(name_) + "()";
  std::lock_guard lock(registry_mutex());
  // Registered last, so all() cannot hand out a Signature whose fields are still being filled.
  registry().push_back(this);
}

Signature::Signature(const char* class_name, std::string_view text_signature) : class_name_(class_name) {
  std::optional<TextSignature> parsed = parse_text_signature(text_signature);
  if (!parsed) throw Panic("not a text signature: " + std::string(text_signature));
  // The members are bare pointers and `parsed` dies with this constructor, so the text must move
  // to storage that outlives it.
  name_ = kept_text(parsed->name);
  for (auto& p : parsed->params) params_.push_back(kept_text(std::move(p)));
  positional_ = parsed->positional;
  display_ = class_name_ ? std::string(class_name_) + "." + name_ + "()" : std::string(name_) + "()";
  std::lock_guard lock(registry_mutex());
  registry().push_back(this);
}

Signature::~Signature() {
  std::lock_guard lock(registry_mutex());
  auto& all = registry();
  all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

std::vector<const Signature*> Signature::all() {
  // Copies the list under the lock. The pointers in the copy stay valid only while their
  // Signatures live.
  std::lock_guard lock(registry_mutex());
  return registry();
}

// Splits the text at top-level commas in one pass and hands each piece to `take`. "f(a, b=None, *,
// c=0)" gives params a, b, c and positional 2.
std::optional<TextSignature> parse_text_signature(std::string_view text) {
  const std::size_t open = text.find('(');
  if (open == std::string_view::npos || open == 0) return std::nullopt;
  TextSignature out;
  out.name = std::string(text.substr(0, open));
  int depth = 0;
  char quote = 0;
  std::size_t start = open + 1;
  bool keyword_only = false;
  auto take = [&](std::string_view piece) -> bool {
    const std::size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    // "f()" yields one blank piece, accepted because no parameter precedes it; "f(a,)" and "f(=1)"
    // are refused.
    if (name.empty()) return piece.find_first_not_of(' ') == std::string_view::npos && out.params.empty();
    if (name == "*") {
      if (keyword_only) return false;
      keyword_only = true;
      // The `*` takes no slot itself: the parameters counted so far are the positional ones.
      out.positional = out.params.size();
      return true;
    }
    if (name == "/") return true;
    out.params.emplace_back(name);
    return true;
  };
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    const char c = text[i];
    // Inside quotes nothing but the matching quote counts, so a default such as ',' or ')' does
    // not end the piece.
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      // A comma within brackets belongs to a default: b=(1, 2) stays one piece.
      ++depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (c == ')' && depth > 0) {
      --depth;
    } else if (c == ',' && depth == 0) {
      if (!take(text.substr(start, i - start))) return std::nullopt;
      start = i + 1;
    } else if (c == ')' && depth == 0) {
      if (!take(text.substr(start, i - start))) return std::nullopt;
      // The closing parenthesis must be the last character, so "f(a) -> int" is refused.
      if (i + 1 != text.size()) return std::nullopt;
      if (!keyword_only) out.positional = out.params.size();
      return out;
    }
  }
  // The text ran out before the closing parenthesis, perhaps inside an open quote or bracket.
  return std::nullopt;
}

namespace {

[[noreturn]] void type_error(const std::string& message) {
  set_error(PyExc_TypeError, message);
  throw_error_already_set();
}

std::string join_names(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Two names read 'a' and 'b'; three read 'a', 'b', and 'c'.
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

[[noreturn]] void missing(const Signature& sig, const std::vector<const char*>& names, const char* which) {
  type_error(sig.display() + " missing " + std::to_string(names.size()) + " required " + which + " " +
             (names.size() == 1 ? "argument" : "arguments") + ": " + join_names(names));
}

}  // namespace

// `args` holds nargs positional values followed by the keyword values, in the order of the names
// in the tuple `kwnames`. `required` and `out` need an entry for each parameter.
void Signature::bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const bool* required,
                     PyObject** out) const {
  const std::size_t n = params_.size();
  const auto given = static_cast<std::size_t>(nargs < 0 ? 0 : nargs);
  if (kwnames == nullptr && given == n && positional_ == n) {
    // Every parameter given by position, the common call: nothing to look up.
    for (std::size_t i = 0; i < n; ++i) out[i] = args[i];
    return;
  }
  // Null marks a parameter not yet given; the duplicate and missing checks below rely on it.
  for (std::size_t i = 0; i < n; ++i) out[i] = nullptr;
  // With three positional parameters, one of them required, four values give "takes from 1 to 3
  // positional arguments but 4 were given".
  if (given > positional_) {
    std::size_t min = 0;
    for (std::size_t i = 0; i < positional_; ++i)
      if (required[i]) ++min;
    std::string takes = min == positional_ ? std::to_string(positional_)
                                           : "from " + std::to_string(min) + " to " + std::to_string(positional_);
    type_error(display_ + " takes " + takes + " positional arguments but " + std::to_string(given) + " " +
               (given == 1 ? "was" : "were") + " given");
  }
  for (std::size_t i = 0; i < given; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      std::string_view key = utf8(PyTuple_GetItem(kwnames, k));
      std::size_t index = n;
      for (std::size_t i = 0; i < n; ++i)
        if (key == params_[i]) index = i;
      if (index == n) type_error(display_ + " got an unexpected keyword argument '" + std::string(key) + "'");
      // Also catches a parameter already filled by position, as in f(1, a=2).
      if (out[index] != nullptr) type_error(display_ + " got multiple values for argument '" + std::string(key) + "'");
      // With two positional values, the first keyword's value is args[2].
      out[index] = args[given + static_cast<std::size_t>(k)];
    }
  }
  std::vector<const char*> absent;
  for (std::size_t i = 0; i < positional_; ++i)
    if (required[i] && out[i] == nullptr) absent.push_back(params_[i]);
  if (!absent.empty()) missing(*this, absent, "positional");
  // `absent` is empty again here, since missing() does not return. Missing positional parameters
  // are therefore reported before keyword-only ones.
  for (std::size_t i = positional_; i < n; ++i)
    if (required[i] && out[i] == nullptr) absent.push_back(params_[i]);
  if (!absent.empty()) missing(*this, absent, "keyword");
}

void throw_not_instance(PyObject* o, const char* expected) {
  if (o == Py_None) type_error(std::string("'None' is not an instance of '") + expected + "'");
  type_error("'" + type_name(o) + "' object is not an instance of '" + expected + "'");
}

// Fetching clears the error indicator, so the note can be added through ordinary Python calls.
// Normalising makes `value` an exception instance that can carry it, and PyErr_Restore takes the
// three references back.
void note_current_error(const char* param) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr) {
    // Normalising does not attach the traceback to the exception object, so it is done by hand.
    if (tb != nullptr) PyException_SetTraceback(value, tb);
    add_note(value, std::string("while processing '") + param + "'");
  }
  PyErr_Restore(type, value, tb);
}

std::string Extract<std::string>::from(PyObject* o) {
  // A str itself is known by its type alone; a subclass asks for its flags.
  if (!PyUnicode_CheckExact(o) && !PyUnicode_Check(o)) throw_not_instance(o, "str");
  return std::string(utf8(o));
}

bool Extract<bool>::from(PyObject* o) {
  // Compares with the two singletons, so the ints 0 and 1 and other truthy objects are refused.
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  // A numpy boolean converts through its __bool__.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
  Ref module = Ref::steal(PyObject_GetAttrString(type, "__module__"));
  // A type whose `__module__` cannot be read is just not numpy's; the refusal at the end replaces
  // this failure.
  if (!module) drop_failure();
  std::string name = type_name(o);
  if (module && PyUnicode_Check(module.get()) && utf8(module.get()) == "numpy" && (name == "bool" || name == "bool_")) {
    // Looked up on the type, hence `o` is passed explicitly as the receiver.
    Ref method = Ref::steal(PyObject_GetAttrString(type, "__bool__"));
    if (!method) {
      drop_failure();
      type_error("object of type '" + name + "' does not define a '__bool__' conversion");
    }
    Ref result = Ref::check(PyObject_CallFunctionObjArgs(method.get(), o, nullptr));
    if (result.get() == Py_True) return true;
    if (result.get() == Py_False) return false;
    throw_not_instance(result.get(), "bool");
  }
  throw_not_instance(o, "bool");
}

namespace {

[[noreturn]] void out_of_range() {
  PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
  throw_error_already_set();
}

// Takes ints and objects with `__index__`, but not floats. Since -1 is also a legal value, only a
// pending error tells failure apart.
long long index_value(PyObject* o) {
  Ref index = Ref::check(PyNumber_Index(o));
  long long v = PyLong_AsLongLong(index.get());
  if (v == -1 && PyErr_Occurred()) throw_error_already_set();
  return v;
}

template <class U>
U narrow_unsigned(PyObject* o) {
  long long v = index_value(o);
  // For uint16_t, 65535 passes while 65536 and -1 raise OverflowError instead of wrapping.
  if (v < 0 || static_cast<unsigned long long>(v) > std::numeric_limits<U>::max()) out_of_range();
  return static_cast<U>(v);
}

}  // namespace

std::uint16_t Extract<std::uint16_t>::from(PyObject* o) { return narrow_unsigned<std::uint16_t>(o); }
std::uint32_t Extract<std::uint32_t>::from(PyObject* o) { return narrow_unsigned<std::uint32_t>(o); }

// Does not use narrow_unsigned, whose signed intermediate would refuse values from 2^63 up.
std::uint64_t Extract<std::uint64_t>::from(PyObject* o) {
  if constexpr (sizeof(unsigned long) == sizeof(std::uint64_t)) {
    // An int in range is read digit by digit; anything else takes the path
    // below, which raises the errors callers know.
    if (PyLong_CheckExact(o)) {
      const unsigned long v = PyLong_AsUnsignedLong(o);
      // The largest value doubles as the error mark, so 2^64-1 is returned when no error is
      // pending.
      if (v != static_cast<unsigned long>(-1) || PyErr_Occurred() == nullptr) return v;
      // Cleared so that the path below starts without a pending error and raises its own.
      PyErr_Clear();
    }
  }
  Ref index = Ref::check(PyNumber_Index(o));
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_error_already_set();
  return v;
}

double Extract<double>::from(PyObject* o) {
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) throw_error_already_set();
  return v;
}

std::filesystem::path Extract<std::filesystem::path>::from(PyObject* o) {
  Ref text = Ref::check(PyOS_FSPath(o));
  // An os.PathLike may also yield bytes, which are refused here.
  if (!PyUnicode_Check(text.get())) throw_not_instance(text.get(), "str");
  Ref encoded = Ref::check(PyUnicode_EncodeFSDefault(text.get()));
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(encoded.get(), &data, &size) < 0) throw_error_already_set();
  // `data` points into `encoded`, so the bytes are copied before that reference is released.
  return std::filesystem::path(std::string(data, static_cast<std::size_t>(size)));
}

void for_each_sequence_item(PyObject* o, void (*each)(PyObject* item, void* ctx), void* ctx) {
  // A str is itself a sequence: "abc" would otherwise pass as three one-letter items.
  if (PyUnicode_Check(o)) type_error("Can't extract `str` to `Vec`");
  // Being iterable is not enough: sets and generators are refused.
  if (!PySequence_Check(o)) throw_not_instance(o, "Sequence");
  Ref iter = Ref::check(PyObject_GetIter(o));
  while (PyObject* raw = PyIter_Next(iter.get())) {
    Ref item = Ref::steal(raw);
    each(item.get(), ctx);
  }
  // PyIter_Next returns null both at the end and on failure; only the pending error distinguishes
  // them.
  if (PyErr_Occurred()) throw_error_already_set();
}

std::vector<std::string> Extract<std::vector<std::string>>::from(PyObject* o) {
  std::vector<std::string> out;
  Py_ssize_t hint = PyUnicode_Check(o) ? 0 : PySequence_Size(o);
  if (hint < 0) {
    // The size only serves to reserve memory. Left pending, its error would be taken for an
    // iteration failure by for_each_sequence_item.
    drop_failure();
    hint = 0;
  }
  out.reserve(static_cast<std::size_t>(hint));
  for_each_sequence_item(
      o,
      [](PyObject* item, void* ctx) {
        static_cast<std::vector<std::string>*>(ctx)->push_back(Extract<std::string>::from(item));
      },
      &out);
  return out;
}

std::vector<std::uint8_t> Extract<std::vector<std::uint8_t>>::from(PyObject* o) {
  if (PyBytes_Check(o)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(o, &data, &size) < 0) throw_error_already_set();
    return std::vector<std::uint8_t>(data, data + size);
  }
  if (PyByteArray_Check(o)) {
    const char* data = PyByteArray_AsString(o);
    const Py_ssize_t size = PyByteArray_Size(o);
    return std::vector<std::uint8_t>(data, data + size);
  }
  std::vector<std::uint8_t> out;
  for_each_sequence_item(
      o,
      [](PyObject* item, void* ctx) {
        long long v = index_value(item);
        // Checked before the cast, which would turn 256 into 0.
        if (v < 0 || v > 255) out_of_range();
        static_cast<std::vector<std::uint8_t>*>(ctx)->push_back(static_cast<std::uint8_t>(v));
      },
      &out);
  return out;
}

Bytes Extract<Bytes>::from(PyObject* o) {
  if (!PyBytes_Check(o)) throw_not_instance(o, "bytes");
  // Holds the Python object itself, so the content is not copied.
  return Bytes{Ref::borrow(o)};
}

namespace {

template <class Map>
Map extract_map(PyObject* o) {
  if (!PyDict_Check(o)) throw_not_instance(o, "dict");
  Map out;
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  // PyDict_Next lends its key and value and needs the dict's size unchanged during the loop, so
  // both are copied into strings at once.
  while (PyDict_Next(o, &pos, &key, &value)) {
    std::string k = Extract<std::string>::from(key);
    std::string v = Extract<std::string>::from(value);
    // If two distinct keys carry the same text, possible with str subclasses, the later one wins.
    out.insert_or_assign(std::move(k), std::move(v));
  }
  return out;
}

}  // namespace

std::unordered_map<std::string, std::string> Extract<std::unordered_map<std::string, std::string>>::from(PyObject* o) {
  return extract_map<std::unordered_map<std::string, std::string>>(o);
}

std::map<std::string, std::string> Extract<std::map<std::string, std::string>>::from(PyObject* o) {
  return extract_map<std::map<std::string, std::string>>(o);
}

}  // namespace quorvel::py
