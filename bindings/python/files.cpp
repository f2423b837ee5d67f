// The file calls of Session (upload_file, upload_tar, download_file,
// download_tar, file_exists, download_dir, sync_dir, each with its awaitable
// twin) and the DownloadedFile and SyncReport classes.
#include <memory>
#include <optional>
#include <string>

#include "app/session/download_dir.hpp"
#include "app/session/file_calls.hpp"
#include "app/session/sync.hpp"
#include "bindings/python/classes.hpp"
#include "bindings/python/frame/args.hpp"
#include "bindings/python/frame/members.hpp"
#include "bindings/python/frame/rows.hpp"
#include "bindings/python/session_files.hpp"
#include "core/process_workspace.hpp"
#include "core/system.hpp"
#include "domain/result.hpp"

namespace quorvel::bindings {
namespace {

using session::HeldSession;
using session::LentBytes;

// A bytes object of a body's declared length, made under the interpreter
// lock and filled without it: the body is read straight into what Python
// gets.
class BytesMemory final : public session::BodyMemory {
 public:
  // `room` must point into `bytes`: the span owns nothing, and `bytes_` is what keeps the memory
  // there while the body is being read. The members are set up in the order they are declared, so
  // the object is held before warming of its pages begins.
  explicit BytesMemory(py::SharedRef bytes, std::span<char> room)
      : bytes_(std::move(bytes)), room_(room), warming_(core::warm_pages(room)) {}
  std::span<char> bytes() override { return room_; }
  // A borrowed pointer, valid while this memory lives; the conversion to Python takes its own
  // reference.
  PyObject* object() const { return bytes_.get(); }

 private:
  py::SharedRef bytes_;
  std::span<char> room_;
  std::shared_ptr<void> warming_;  // goes first, before the memory it warms
};

// Handed to the download calls as the maker of body memory, and called from code that does not
// hold the interpreter lock, hence the lock taken here. A null result is not an error: it sends
// the body down the gathered path of BytesOut. A length of 0 gives Python's shared empty bytes
// object with an empty span, so nothing is ever written to it.
std::shared_ptr<session::BodyMemory> make_bytes(std::size_t length) {
  py::AcquireGil locked;
  if (!locked.held()) return nullptr;  // the interpreter is exiting
  // With a null source the contents are left unset, and Python permits filling them as long as no
  // one else has seen the object. A length too large for Py_ssize_t turns negative in the cast, is
  // refused by Python and ends as null below.
  PyObject* made = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length));
  if (made == nullptr) {
    PyErr_Clear();  // the body is then gathered, and fails there if memory is short
    return nullptr;
  }
  char* data = PyBytes_AsString(made);
  // `made` is a new reference; `steal` passes it on without counting it again, so BytesMemory
  // becomes its one owner. The span has exactly the declared length and leaves out the zero byte
  // Python keeps after the data.
  return std::make_shared<BytesMemory>(py::SharedRef(py::Ref::steal(made)), std::span<char>(data, length));
}

// A result that becomes a Python bytes object.
struct BytesOut {
  // Holds the body in one of two shapes: `sized`, the memory from `make_bytes` already filled, or
  // `gathered`, a string used when there was no such memory.
  session::WholeBody body;
};

// The caller's bytes object lent to the request: the body is sent from its
// buffer (a bytes object never changes), which stays alive while the
// request holds it.
LentBytes lend(py::Bytes bytes) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.object.get(), &data, &size) < 0) py::throw_error_already_set();
  // Moving the reference does not move the object, so `data` still points at its buffer. The view
  // and its keeper travel together in LentBytes; a copy of the view alone would not keep the bytes
  // alive.
  auto keep = std::make_shared<py::SharedRef>(std::move(bytes.object));
  return LentBytes{std::string_view(data, static_cast<std::size_t>(size)), std::move(keep)};
}

// Wraps the finished body so that it is converted by PythonForm<BytesOut>. The task is taken by
// value and so lives in this coroutine's frame while it is awaited. A failed read passes through
// as the error, and no Python object is touched here, so the coroutine can run without the
// interpreter lock.
rt::Task<Result<BytesOut>> as_bytes(rt::Task<Result<session::WholeBody>> reading) {
  QV_CO_TRY(read, co_await reading);
  co_return BytesOut{std::move(read)};
}

using OptText = std::optional<std::string>;
using OptLine = std::optional<std::uint64_t>;

// `lend` runs while the call is being made, not later inside the task, because it uses the Python
// API and needs the lock. The strings are moved in, so the task does not depend on the arguments
// of a call that has returned. A `mode` of None is passed on as absent.
constexpr auto upload_file_op = [](HeldSession& holder, std::string path, py::Bytes data, OptText mode) {
  return session::upload_file_call(holder, core::system_entropy(), std::move(path), lend(std::move(data)),
                                   std::move(mode));
};
// The archive is lent in the same way as a file's data, so a large one is not held twice in
// memory.
constexpr auto upload_tar_op = [](HeldSession& holder, std::string remote, py::Bytes archive) {
  return session::upload_tar_call(holder, core::system_entropy(), std::move(remote), lend(std::move(archive)));
};
// Passes `make_bytes` along, so the call can read a body of known length straight into the object
// Python receives. The line bounds go on as given, absent ones included; they count from 1 and
// include both ends, so 2 and 4 ask for three lines.
constexpr auto download_file_op = [](HeldSession& holder, std::string path, OptLine start_line, OptLine end_line) {
  return as_bytes(session::download_file_call(holder, std::move(path), start_line, end_line, make_bytes));
};
constexpr auto download_tar_op = [](HeldSession& holder, std::string remote) {
  return as_bytes(session::download_tar_call(holder, std::move(remote), make_bytes));
};
// Takes no `make_bytes` and no `as_bytes`, because the contents go to local files through the
// workspace and only the list of what was written comes back to Python.
constexpr auto download_dir_op = [](HeldSession& holder, std::string remote, std::filesystem::path local_dir,
                                     std::vector<std::string> globs) {
  return session::download_dir_call(holder, core::system_workspace(), std::move(remote), std::move(local_dir),
                                    std::move(globs));
};
// `full` as None counts as False. `delete_timeout` stays optional, so its default is settled in
// the call and not here.
constexpr auto sync_dir_op = [](HeldSession& holder, std::filesystem::path local_dir, std::optional<bool> full,
                                 std::optional<double> delete_timeout) {
  return session::sync_dir_call(holder, core::system_workspace(), core::system_entropy(), std::move(local_dir),
                                full.value_or(false), delete_timeout);
};
constexpr auto file_exists_op = [](HeldSession& holder, std::string path) {
  return session::file_exists_call(holder, std::move(path));
};

}  // namespace
}  // namespace quorvel::bindings

namespace quorvel::py {
// Stands between two parts of the bindings namespace because a specialization has to be declared
// in its template's namespace, and before the rows below first use the conversion.
template <>
struct PythonForm<bindings::BytesOut> {
  static Ref convert(bindings::BytesOut out) {
    // The cast relies on `make_bytes` being the only maker of body memory that this file passes to
    // a download; another BodyMemory type reaching this line would be misread. `borrow` takes a
    // new reference, so the object outlives `out`. No bytes are copied on this path.
    if (out.body.sized) return Ref::borrow(static_cast<bindings::BytesMemory&>(*out.body.sized).object());
    const std::string& data = out.body.gathered;
    // The fallback costs one copy. An empty string here becomes an empty bytes object, not None.
    return Ref::check(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
  }
};
}  // namespace quorvel::py

namespace quorvel::bindings {

// Makes the table of file methods for the Python Session class, binding each signature text to one
// of the operations above. The defaults are written twice, in the text for the reader and in the
// operation for the value: `full=False` matches `value_or(false)` in `sync_dir_op`, so a change to
// one has to be made in both.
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
      py::twin<HeldSession, "download_dir(remote, local_dir, globs)", download_dir_op, OnDrop::Abort>(
          "Packs the guest tree `remote` and writes its regular files that match at least one glob under "
          "`local_dir`, as the archive arrives; returns a DownloadedFile for each, in archive order. A glob is "
          "matched against the path a file is written to, as DownloadedFile.path gives it. `*` and `?` "
          "match \"/\" too, so [\"**\"] selects every file. Links, special files, members under .git and members "
          "with a \"..\" component are skipped; no link is followed and nothing is written outside `local_dir`; "
          "each file lands under its name only once written whole, without setuid, setgid or sticky bits. It "
          "makes at most 100,000 files and directories and writes at most 512 MiB of file data, the most a sync "
          "may send up and a download_file or download_tar may bring back, so a guest cannot fill the local "
          "disk or its inodes: the member that would cross either budget is refused. A failure says how many "
          "files had landed."),
      py::twin<HeldSession, "sync_dir(local_dir, *, full=False, delete_timeout=None)", sync_dir_op, OnDrop::Abort>(
          "One sync pass making the guest's /workspace hold `local_dir`: only what changed since the manifest "
          "the last pass left in the guest travels, in one archive, packed while it is sent (its size is known "
          "from the scan before any request; a file whose size changes meanwhile fails the pass, naming it); "
          "paths gone locally are removed in the guest (never through a link, never outside "
          "/workspace). Digests of local files are remembered in the state directory, so a file whose status "
          "has not changed is not read again. `full=True` ignores the guest's manifest and sends everything. "
          "`delete_timeout` bounds the in-guest removal (seconds; 60 when None). "
          ".git, target, node_modules and .venv never travel. A name that is not UTF-8 or holds a backslash, and "
          ".quorvel-sync-manifest.json (the manifest's own name) at the top of the tree, are refused, naming "
          "the path, before anything is written to the guest: they could go up but never be removed. Passes "
          "into one session run one at a time."),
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

namespace quorvel::bindings {

using session::DownloadedFile;

// `path` goes through `file_name` because it is a filesystem path and not a string. By the rule in
// its text, an archive member named "/a/./b.txt" is reported as "a/b.txt", so it can be joined to
// the local directory directly.
PyTypeObject* create_DownloadedFile() {
  auto spec = py::spec_for<DownloadedFile>("DownloadedFile", "One file download_dir wrote.");
  spec.getters = {
      {"path", py::getter<DownloadedFile, [](DownloadedFile& f) { return py::file_name(f.path); }>, nullptr,
       "The path written, relative to the local directory (a member's leading \"/\" and empty or \".\" "
       "components are not part of it).",
       nullptr},
      {"size", py::field<&DownloadedFile::size>, nullptr, "The bytes written.", nullptr},
  };
  spec.slots = {py::repr_of(py::repr_slot<DownloadedFile>)};
  return py::create_type(std::move(spec));
}

}  // namespace quorvel::bindings

namespace quorvel::bindings {

using session::SyncReport;

// Exposes the outcome of a pass as read-only attributes. `full` reports what happened and not what
// was asked: a first pass into a guest without a manifest shows True even when the caller left it
// False. `refused_deletions` is apart from `deleted`, so a caller who needs an exact mirror has to
// look at both.
PyTypeObject* create_SyncReport() {
  auto spec = py::spec_for<SyncReport>("SyncReport", "What one sync_dir pass did.");
  spec.getters = {
      {"uploaded_members", py::field<&SyncReport::uploaded_members>, nullptr,
       "Members the upload carried: the changed ones, or every one when `full`.", nullptr},
      {"uploaded_bytes", py::field<&SyncReport::uploaded_bytes>, nullptr,
       "The uploaded archive's size; 0 when nothing travelled.", nullptr},
      {"deleted", py::field<&SyncReport::deleted>, nullptr,
       "Paths gone locally that were removed in the guest.", nullptr},
      {"refused_deletions", py::field<&SyncReport::refused_deletions>, nullptr,
       "Removals the guest's manifest ordered that were not done: not plain relative paths, or reached through a "
       "link or out of /workspace.",
       nullptr},
      {"full", py::field<&SyncReport::full>, nullptr,
       "No manifest was used (full=True, none in the guest, or one that did not parse), so the whole tree "
       "travelled.",
       nullptr},
      {"unchanged", py::field<&SyncReport::unchanged>, nullptr,
       "The guest already held the tree, so nothing travelled.", nullptr},
  };
  spec.slots = {py::repr_of(py::repr_slot<SyncReport>)};
  return py::create_type(std::move(spec));
}

}  // namespace quorvel::bindings
