// The file calls of Session: upload_file, upload_tar, download_file,
// download_tar and file_exists, each with its awaitable twin.
#include <memory>
#include <optional>
#include <string>

#include "app/session/file_calls.hpp"
#include "bindings/python/classes.hpp"
#include "bindings/python/frame/args.hpp"
#include "bindings/python/frame/rows.hpp"
#include "bindings/python/session_files.hpp"
#include "core/system.hpp"

namespace quorvel::bindings {
namespace {

using session::HeldSession;
using session::LentBytes;

// A result that becomes a Python bytes object.
struct BytesOut {
  std::string data;
};

// The caller's bytes object lent to the request: the body is sent from its
// buffer (a bytes object never changes), which stays alive while the
// request holds it.
LentBytes lend(py::Bytes bytes) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.object.get(), &data, &size) < 0) py::throw_error_already_set();
  auto keep = std::make_shared<py::SharedRef>(std::move(bytes.object));
  return LentBytes{std::string_view(data, static_cast<std::size_t>(size)), std::move(keep)};
}

rt::Task<Result<BytesOut>> as_bytes(rt::Task<Result<std::string>> reading) {
  auto read = co_await reading;
  if (!read.ok()) co_return std::move(read).error();
  co_return BytesOut{std::move(read).value()};
}

using OptText = std::optional<std::string>;
using OptLine = std::optional<std::uint64_t>;

constexpr auto upload_file_op = [](HeldSession& holder, std::string path, py::Bytes data, OptText mode) {
  return session::upload_file_call(holder, core::system_entropy(), std::move(path), lend(std::move(data)),
                                   std::move(mode));
};
constexpr auto upload_tar_op = [](HeldSession& holder, std::string remote, py::Bytes archive) {
  return session::upload_tar_call(holder, core::system_entropy(), std::move(remote), lend(std::move(archive)));
};
constexpr auto download_file_op = [](HeldSession& holder, std::string path, OptLine start_line, OptLine end_line) {
  return as_bytes(session::download_file_call(holder, std::move(path), start_line, end_line));
};
constexpr auto download_tar_op = [](HeldSession& holder, std::string remote) {
  return as_bytes(session::download_tar_call(holder, std::move(remote)));
};
constexpr auto file_exists_op = [](HeldSession& holder, std::string path) {
  return session::file_exists_call(holder, std::move(path));
};

}  // namespace
}  // namespace quorvel::bindings

namespace quorvel::py {
template <>
struct PythonForm<bindings::BytesOut> {
  static Ref convert(bindings::BytesOut out) {
    return Ref::check(PyBytes_FromStringAndSize(out.data.data(), static_cast<Py_ssize_t>(out.data.size())));
  }
};
}  // namespace quorvel::py

namespace quorvel::bindings {

py::Rows session_file_rows() {
  using py::OnDrop;
  std::vector<PyMethodDef> defs = py::rows({
      py::twin<HeldSession, "upload_file(path, data, *, mode=None)", upload_file_op, OnDrop::Abort>(
          "Writes one file in the guest, creating its parents. `mode` is an octal permission as text (\"0755\"), "
          "passed to the daemon as given. The body is sent from `data` itself, never copied. When the guest's "
          "default user is not root, the file is staged and installed so that user owns it; the path must then be "
          "absolute without a trailing slash."),
      py::twin<HeldSession, "download_file(path, *, start_line=None, end_line=None)", download_file_op,
               OnDrop::Abort>(
          "Reads one guest file, or the 1-based inclusive range of its lines; line 0 or an end before the start is "
          "refused before anything is sent."),
      py::twin<HeldSession, "file_exists(path)", file_exists_op, OnDrop::Abort>(
          "Whether a guest path exists: absence is False, every other refusal raises. The file is not read."),
      py::twin<HeldSession, "upload_tar(remote, archive)", upload_tar_op, OnDrop::Abort>(
          "Unpacks a tar archive under the guest directory `remote`; the body is sent from `archive` itself."),
      py::twin<HeldSession, "download_tar(remote)", download_tar_op, OnDrop::Abort>(
          "The raw tar stream of a guest tree."),
  });
  return py::Rows(std::move(defs));
}

}  // namespace quorvel::bindings
