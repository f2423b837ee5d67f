// Images: BaseImage, EnsuredImage, wrap_dockerfile, and the Sandbox's image
// methods (build_image, ensure_image, build_artifact, preflight,
// managed_base_versions).
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/sandbox/image_methods.hpp"
#include "bindings/python/areas.hpp"
#include "bindings/python/classes.hpp"
#include "bindings/python/frame/call.hpp"
#include "bindings/python/frame/construct.hpp"
#include "bindings/python/frame/members.hpp"
#include "bindings/python/frame/rows.hpp"
#include "bindings/python/images.hpp"
#include "core/images.hpp"
#include "domain/image/dockerfile_checks.hpp"
#include "domain/image/request_arguments.hpp"
#include "domain/image/wrap_dockerfile.hpp"
#include "domain/result.hpp"
#include "domain/text.hpp"

namespace quorvel::bindings {
namespace {

using control::BaseImage;
using image::EnsuredImage;
using py::call_self;
using OptText = std::optional<std::string>;
using OptFlag = std::optional<bool>;
using OptPath = std::optional<std::filesystem::path>;
using OptTags = std::optional<std::map<std::string, std::string>>;

// An absent path stays absent and is not turned into an empty string, so the functions that
// receive it can tell None from a path that was given.
OptText path_text(const OptPath& p) {
  if (!p) return std::nullopt;
  return p->string();
}

// A task whose whole result is `error`. The operations below are plain functions that return a
// task, so a refusal found before any work starts has to be wrapped as a task of the same type.
// `T` must be named at the call, since it can't be deduced from the error, and `error` is taken by
// value so that the coroutine owns it.
template <class T>
rt::Task<Result<T>> refused(Error error) {
  co_return error;
}

// ---- BaseImage --------------------------------------------------------------------------

constexpr auto base_new_op = [](std::string name, std::string docker_ref, OptText working_dir) {
  // None and an empty string give the same BaseImage: both store an empty working_dir.
  return BaseImage{std::move(name), std::move(docker_ref), working_dir.value_or("")};
};

// It takes no parameters, as the text `al2023()` shows none; the row therefore becomes a
// METH_NOARGS entry with METH_STATIC.
constexpr auto base_al2023_op = [] { return BaseImage::al2023_1(); };

// The repr leaves out working_dir, so two bases that differ in that field alone print the same.
PyObject* base_repr(PyObject* self) {
  return call_self<BaseImage>(self, [](BaseImage& b) {
    return "BaseImage(name=" + quote(b.name) + ", docker_ref=" + quote(b.docker_ref) + ")";
  });
}

// ---- wrap_dockerfile --------------------------------------------------------------------

constexpr auto wrap_op = [](std::string task, std::optional<std::uint16_t> port, OptText workdir, OptFlag inherit) {
  // The port and the workdir are passed on as optionals, so what None means for them is settled in
  // wrap_dockerfile. For inherit_workdir, None and False are the same here.
  image::WrapOptions options;
  options.port = port;
  options.workdir = std::move(workdir);
  options.inherit_workdir = inherit.value_or(false);
  return image::wrap_dockerfile(task, options);
};

// ---- The Sandbox's image methods --------------------------------------------------------

// The seventeen keywords of build_image and preflight, with project_dir read.
Result<control::ImageBuildRequest> build_request(std::string name, std::vector<std::uint8_t> binary,
                                                 std::string code_artifact_uri, std::string build_role_arn,
                                                 std::optional<cost::SizeClass> size, std::optional<BaseImage> base,
                                                 OptText base_image_version, OptText dockerfile, OptPath project_dir,
                                                 OptFlag repair, OptFlag inherit, std::optional<RunHookTimeout> run_hook,
                                                 std::optional<BuildHookTimeout> build_hook, OptTags tags,
                                                 OptText log_group, OptText log_stream, OptText token_scope) {
  // The dependency files are checked ahead of the other arguments, so when both are wrong the
  // caller sees the refusal about the files. An absent project_dir is passed on as absent and not
  // skipped here.
  QV_TRY(project, core::check_dependency_files(path_text(project_dir)));
  // The values are matched by position. Several neighbours share a type (the four leading texts
  // and bytes aside, the two flags and the three trailing texts), so swapping two of those would
  // still compile and put a value in the wrong field.
  return image::build_request_from_args(image::BuildArguments{
      std::move(name), std::move(binary), std::move(code_artifact_uri), std::move(build_role_arn), size,
      std::move(base), std::move(base_image_version), std::move(dockerfile), std::move(project),
      repair.value_or(false), inherit.value_or(false), run_hook, build_hook, std::move(tags), std::move(log_group),
      std::move(log_stream), std::move(token_scope)});
}

// The parameters shared by build_op and preflight_op. Their order has to follow
// QUORVEL_BUILD_TEXT, from which the Signature is made, and the order build_request takes. The
// compiler compares just the number with the text, 17 in each, so two parameters of the same type
// swapped in one list would go unnoticed.
#define QUORVEL_BUILD_PARAMS                                                                                      \
  std::string name, std::vector<std::uint8_t> binary, std::string code_artifact_uri, std::string build_role_arn, \
      std::optional<cost::SizeClass> size, std::optional<BaseImage> base_image, OptText base_image_version,      \
      OptText dockerfile, OptPath project_dir, OptFlag repair_guest_identity, OptFlag inherit_workdir,           \
      std::optional<RunHookTimeout> run_hook_timeout, std::optional<BuildHookTimeout> build_hook_timeout,        \
      OptTags tags, OptText log_group, OptText log_stream, OptText token_scope
// Forwards the parameters by the names declared in QUORVEL_BUILD_PARAMS. It moves the texts, the
// bytes, the base and the tags out of them, so a body can expand it once and must not read those
// parameters afterwards.
#define QUORVEL_BUILD_ARGS                                                                                        \
  std::move(name), std::move(binary), std::move(code_artifact_uri), std::move(build_role_arn), size,             \
      std::move(base_image), std::move(base_image_version), std::move(dockerfile), std::move(project_dir),      \
      repair_guest_identity, inherit_workdir, run_hook_timeout, build_hook_timeout, std::move(tags),            \
      std::move(log_group), std::move(log_stream), std::move(token_scope)

// Starts at the parenthesis so that literal concatenation can put a method name in front of it:
// "build_image" and "preflight" share this one text. The leading `*` makes each parameter
// keyword-only and is not counted as one. A default changed here must agree with what the C++ side
// does for an absent value, such as value_or(false) for the flags.
#define QUORVEL_BUILD_TEXT                                                                                         \
  "(*, name, binary, code_artifact_uri, build_role_arn, size=None, base_image=None, base_image_version=None, "     \
  "dockerfile=None, project_dir=None, repair_guest_identity=False, inherit_workdir=False, run_hook_timeout=None, " \
  "build_hook_timeout=None, tags=None, log_group=None, log_stream=None, token_scope=None)"

// This is a plain function, not a coroutine: build_request runs directly in it, and the build task
// is made only once the request is complete. On a refusal sandbox::build_image is not called at
// all.
constexpr auto build_op = [](SandboxHandle& h, QUORVEL_BUILD_PARAMS) -> rt::Task<Result<control::Image>> {
  auto request = build_request(QUORVEL_BUILD_ARGS);
  if (!request) return refused<control::Image>(std::move(request).error());
  // The task is given the shared state and the request by themselves, not the handle `h`, which is
  // just a reference for the length of this call.
  return sandbox::build_image(h.shared, std::move(*request));
};

// Blocking only: the check sends nothing, so it has no awaitable twin.
constexpr auto preflight_op = [](SandboxHandle& h, QUORVEL_BUILD_PARAMS) -> rt::Task<Result<void>> {
  // Goes through the same build_request as build_op, so both refuse bad arguments with the same
  // errors in the same order. The two part ways at the sandbox call that follows.
  auto request = build_request(QUORVEL_BUILD_ARGS);
  if (!request) return refused<void>(std::move(request).error());
  return sandbox::preflight_build(h.shared, std::move(*request));
};

// Fifteen parameters, in the order of the text signature given for ensure_image in
// sandbox_image_rows. That text is written out there and shares nothing with the build macros, so
// a new keyword has to be added in both places and in the EnsureArguments list below.
constexpr auto ensure_op = [](SandboxHandle& h, std::string name_prefix, std::vector<std::uint8_t> binary,
                              std::string dockerfile, std::string s3_bucket, std::string build_role_arn,
                              OptPath context_dir, OptText s3_key_prefix, std::optional<cost::SizeClass> size,
                              std::optional<BaseImage> base_image, OptText base_image_version, OptPath project_dir,
                              OptFlag force, OptFlag repair_guest_identity, OptTags tags,
                              std::optional<double> wait_timeout) -> rt::Task<Result<EnsuredImage>> {
  // Unlike build_request, this passes project_dir and context_dir on as plain text without calling
  // check_dependency_files first. The list is positional too: `force` and `repair_guest_identity`
  // stand side by side as bools. wait_timeout stays optional, so its default is not chosen here.
  auto request = image::ensure_request_from_args(image::EnsureArguments{
      std::move(name_prefix), std::move(binary), std::move(dockerfile), std::move(s3_bucket),
      std::move(build_role_arn), path_text(context_dir), std::move(s3_key_prefix), size, std::move(base_image),
      std::move(base_image_version), path_text(project_dir), force.value_or(false),
      repair_guest_identity.value_or(false), std::move(tags), wait_timeout});
  // A refused request ends here, before an ensure task exists.
  if (!request) return refused<EnsuredImage>(std::move(request).error());
  return sandbox::ensure_image(h.shared, std::move(*request));
};

// The part of build_artifact that has to wait. Both parameters are taken by value, because the
// coroutine can be suspended after build_artifact_op has returned, and references to that
// function's locals would then dangle.
rt::Task<Result<ArtifactBytes>> pack_for_port(std::shared_ptr<sandbox::SandboxShared> shared,
                                              control::ImageBuildRequest request) {
  // The port is read first because the artifact depends on it: without a given Dockerfile, the
  // default one is made for this sandbox's daemon port.
  auto reading = sandbox::agent_port(shared);
  const std::uint16_t port = co_await reading;
  // A packing error ends the coroutine with that error as its result.
  QV_CO_TRY(packed, core::build_artifact(port, request));
  co_return ArtifactBytes{std::move(packed)};
}

// Builds its request by hand and not through build_request, since it takes eight of the arguments
// and leaves out those that don't shape the zip, such as the size, the hooks, the tags and the log
// names.
constexpr auto build_artifact_op = [](SandboxHandle& h, std::string name, std::vector<std::uint8_t> binary,
                                      std::string code_artifact_uri, std::string build_role_arn,
                                      std::optional<BaseImage> base_image, OptText dockerfile, OptPath project_dir,
                                      OptFlag inherit_workdir) -> rt::Task<Result<ArtifactBytes>> {
  // Done before the arguments are moved into the request, so a bad project directory is refused
  // without starting the coroutine or reading the port.
  auto project = core::check_dependency_files(path_text(project_dir));
  if (!project) return refused<ArtifactBytes>(std::move(project).error());
  control::ImageBuildRequest request(std::move(name), std::move(binary), std::move(code_artifact_uri),
                                     std::move(build_role_arn));
  // Without a base_image argument the request keeps the base it was constructed with. The
  // Dockerfile is assigned either way, so None reaches the packing as "no Dockerfile given".
  if (base_image) request.base_image = std::move(*base_image);
  request.dockerfile = std::move(dockerfile);
  request.inherit_workdir = inherit_workdir.value_or(false);
  request.project = std::move(*project);
  // The coroutine receives its own shared pointer, which keeps the sandbox's state alive while it
  // waits, even if the Python object goes away.
  return pack_for_port(h.shared, std::move(request));
};

}  // namespace

// Five rows give eight table entries: build_image, ensure_image and managed_base_versions each add
// an `_async` twin, while build_artifact and preflight have one entry each. The docstrings are
// kept for the whole process, so each call of this function stores another set of them.
std::vector<PyMethodDef> sandbox_image_rows() {
  using py::OnDrop;
  // The OnDrop choice covers the twin's awaitable and also a Ctrl-C during the blocking wait. The
  // two operations that create images use RunToEnd, so an interrupted caller leaves them running;
  // the version listing can be abandoned and uses Abort. The two rows without a choice take Abort
  // by default.
  return py::rows({
      py::twin<SandboxHandle, "build_image" QUORVEL_BUILD_TEXT, build_op, OnDrop::RunToEnd>(
          "Creates the image from an artifact the caller uploaded (`code_artifact_uri`) and waits until it is usable "
          "(at most 45 minutes, polling every 15 s); the image becomes the one `run` launches. Every local guard "
          "runs first and a refusal sends nothing; `project_dir` must hold exactly one manifest and lockfile pair.",
          ". Cancelling it lets the build run to its end on this sandbox."),
      py::twin<SandboxHandle,
               "ensure_image(*, name_prefix, binary, dockerfile, s3_bucket, build_role_arn, context_dir=None, "
               "s3_key_prefix=None, size=None, base_image=None, base_image_version=None, project_dir=None, "
               "force=False, repair_guest_identity=False, tags=None, wait_timeout=None)",
               ensure_op, OnDrop::RunToEnd>(
          "Builds or reuses the content-addressed image of these inputs: the name is the prefix, \"-\" and 12 hex "
          "digits of a hash over the daemon, the Dockerfile, the build context, the project files and every setting "
          "that changes the image. A ready image is reused; a building one awaited; a failed one (or any, with "
          "`force`) deleted and rebuilt; an absent one built from the artifact uploaded to "
          "`s3_bucket`/`s3_key_prefix`/<name>/artifact.zip. Every local check runs before the first AWS call. The "
          "image becomes the one `run` launches.",
          ". Cancelling it lets the ensure run to its end on this sandbox."),
      py::method<SandboxHandle,
                 "build_artifact(*, name, binary, code_artifact_uri, build_role_arn, base_image=None, "
                 "dockerfile=None, project_dir=None, inherit_workdir=False)",
                 build_artifact_op>(
          "The zip artifact `build_image` with these arguments expects at `code_artifact_uri`: the Dockerfile (the "
          "given one, else the default for this sandbox's daemon port), the daemon and the project files. Only the "
          "packing's own refusals are raised; `preflight` checks the rest."),
      py::method<SandboxHandle, "preflight" QUORVEL_BUILD_TEXT, preflight_op>(
          "Raises exactly the refusal `build_image` with these arguments would raise before its first call, or "
          "returns None. Makes no AWS call."),
      py::twin<SandboxHandle, "managed_base_versions(base_image_arn)",
               [](SandboxHandle& h, std::string base_image_arn) {
                 // The ARN was converted to an owned string for this call, so it can be moved into
                 // the operation.
                 return sandbox::managed_base_versions(h.shared, std::move(base_image_arn));
               },
               OnDrop::Abort>(
          "The versions of a managed base image that `base_image_version` may pin, in the order the service lists "
          "them, every page read. Takes the base's full ARN."),
  });
}

// Entries for the module itself: their Signatures are made with a null class name, and they have
// to be bound to the module when published. Python callers see the names in the text, so the first
// argument is `task_dockerfile` even though the lambda calls it `task`.
std::vector<PyMethodDef> image_functions() {
  return py::rows({
      py::function<"wrap_dockerfile(task_dockerfile, *, port=None, workdir=None, inherit_workdir=False)", wrap_op>(
          "The task's Dockerfile with the rozovu stanza appended, so the image runs the daemon on `port` (9000 when "
          "None): a newline when the text lacks one, `USER root` when its last USER is not root, then the stanza. "
          "Raises `InvalidArgError` for a text that would swallow the stanza or start the wrong process."),
  });
}

// The three names in the constructor's text follow the parameters of base_new_op in order. The
// empty default shown for working_dir agrees with the value that operation stores for None.
PyTypeObject* create_BaseImage() {
  auto spec = py::constructible_spec_for<BaseImage, "BaseImage(name, docker_ref, working_dir=\"\")", base_new_op>(
      "The managed base a build uses, paired with the Dockerfile FROM it goes with.");
  // Both are static methods that return a BaseImage, so they serve as further ways to make one
  // beside the constructor. Neither has an awaitable twin.
  spec.methods = py::rows({
      py::static_method<BaseImage, "al2023()", base_al2023_op>(
          "The default base: \"al2023-1\", the minimal Amazon Linux 2023 image."),
      py::static_method<BaseImage, "from_dockerfile(dockerfile)",
                        [](std::string dockerfile) { return image::base_from_dockerfile(dockerfile); }>(
          "The default base paired with the Dockerfile's first FROM reference; raises `InvalidArgError` for a "
          "Dockerfile with no FROM."),
  });
  // The null after each getter is the setter, which makes the attribute read-only: assigning to it
  // raises AttributeError. The last null is the closure, not needed because the member is already
  // fixed by the template argument.
  spec.getters = {
      {"name", py::field<&BaseImage::name>, nullptr,
       "Goes into `baseImageArn` \u2014 the platform's managed base, not a registry ref.", nullptr},
      {"docker_ref", py::field<&BaseImage::docker_ref>, nullptr,
       "Goes into the Dockerfile `FROM` \u2014 the registry ref measured alongside `name`.", nullptr},
      {"working_dir", py::field<&BaseImage::working_dir>, nullptr,
       "The base's working directory; empty when it declares none.", nullptr},
  };
  spec.slots = {
      {Py_tp_repr, reinterpret_cast<void*>(base_repr)},
  };
  // A null result, meaning the class could not be created, is handed to the caller as it is.
  return py::create_type(std::move(spec));
}

PyTypeObject* create_EnsuredImage() {
  // No constructor operation is given here, unlike for BaseImage: the objects come from the
  // results of ensure_image.
  auto spec = py::spec_for<EnsuredImage>(
      "EnsuredImage", "What `Sandbox.ensure_image` returns: the ready image and how this call got it.");
  // Read-only attributes, each taken straight from the field of the same name, so the Python
  // object reports what the ensure operation stored without working anything out.
  spec.getters = {
      {"image", py::field<&EnsuredImage::image>, nullptr,
       "The ready image; pass `image.identifier` to `run`.", nullptr},
      {"reused", py::field<&EnsuredImage::reused>, nullptr,
       "True when this call's own create did not build the image: it was ready, a build already running was "
       "waited out, or a concurrent caller won the create race.",
       nullptr},
      {"artifact_uri", py::field<&EnsuredImage::artifact_uri>, nullptr,
       "The `s3://<bucket>/<prefix>/<name>/artifact.zip` URI, whether or not this call uploaded it.", nullptr},
      {"uploaded", py::field<&EnsuredImage::uploaded>, nullptr, "Whether this call uploaded the artifact.", nullptr},
      {"warnings", py::field<&EnsuredImage::warnings>, nullptr,
       "What reading the build context skipped (symlinks, special files), one line each.", nullptr},
  };
  // Uses the shared repr helper for this type, where BaseImage has a handwritten one.
  spec.slots = {py::repr_of(py::repr_slot<EnsuredImage>)};
  return py::create_type(std::move(spec));
}

}  // namespace quorvel::bindings
