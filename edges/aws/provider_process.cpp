// credential_process: a command run through the shell whose standard output
// is a Version 1 credentials document.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "domain/text.hpp"
#include "edges/aws/credential_parsing.hpp"
#include "edges/aws/credential_providers.hpp"
#include "edges/files/fd.hpp"

extern char** environ;

namespace quorvel::aws {
namespace {

// Caps on what is kept, not on what is read. The 1 MiB is also spelled out in a message of finish,
// so the two must change together.
constexpr std::size_t kMaxStdout = 1u << 20;
constexpr std::size_t kMaxStderr = 64u << 10;

// One run of the command, shared by the task and the thread that waits for it.
struct ProcessRun {
  // Guards pid, reaped and cancelled, which cancel and run_process touch from different threads.
  // The output fields are filled without it; finish reads them after the wake.
  std::mutex mutex;
  pid_t pid = -1;
  bool reaped = false;
  bool cancelled = false;

  // An errno value; 0 means no start failure was recorded.
  int start_error = 0;
  int status = 0;
  std::string out;
  std::string err;
  bool out_too_long = false;

  // May come before the spawn: pid is then still -1 and only the flag is set, which run_process
  // looks at once it has a pid. After reaped is set no signal is sent.
  void cancel() {
    std::lock_guard lock(mutex);
    cancelled = true;
    if (pid > 0 && !reaped) ::kill(pid, SIGKILL);
  }
};

void run_process(ProcessRun& run, const std::string& command) {
  // The read ends [0] and write ends [1] of the child's stdout and stderr.
  edges::Fd out_pipe[2], err_pipe[2];
  auto open_pipe = [](edges::Fd (&ends)[2]) {
    int fds[2];
    // The child keeps only the copies dup2 makes, which lack close-on-exec. A write end leaking
    // into another spawned program would hold back end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    ends[0] = edges::Fd(fds[0]);
    ends[1] = edges::Fd(fds[1]);
    return true;
  };
  if (!open_pipe(out_pipe) || !open_pipe(err_pipe)) {
    run.start_error = errno;
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1].get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1].get(), STDERR_FILENO);
  std::string arg0 = "sh", arg1 = "-c", arg2 = command;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's own write ends must be closed, or read would never report end of file and the
  // loop below would not finish.
  out_pipe[1].reset();
  err_pipe[1].reset();
  if (rc != 0) {
    run.start_error = rc;
    return;
  }
  {
    std::lock_guard lock(run.mutex);
    run.pid = pid;
    if (run.cancelled) ::kill(pid, SIGKILL);
  }
  // Both pipes are drained together, since a child blocked on a full stderr pipe would never
  // finish its stdout.
  pollfd fds[2] = {{out_pipe[0].get(), POLLIN, 0}, {err_pipe[0].get(), POLLIN, 0}};
  char buf[8192];
  int open_fds = 2;
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        (i == 0 ? out_pipe[0] : err_pipe[0]).reset();
        // poll skips negative descriptors, so a closed pipe can keep its slot.
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      std::string& sink = i == 0 ? run.out : run.err;
      std::size_t cap = i == 0 ? kMaxStdout : kMaxStderr;
      // Past the cap reading goes on, so the child does not block. With 1,048,000 bytes of stdout
      // held, room is 576: a read of 8192 appends 576 and sets out_too_long. Exactly 1 MiB still
      // passes, and excess stderr is dropped without a flag.
      std::size_t room = sink.size() < cap ? cap - sink.size() : 0;
      sink.append(buf, std::min(room, static_cast<std::size_t>(n)));
      if (i == 0 && static_cast<std::size_t>(n) > room) run.out_too_long = true;
    }
  }
  out_pipe[0].reset();
  err_pipe[0].reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(run.mutex);
  run.status = status;
  run.reaped = true;
}

class ProcessProvider final : public CredentialProvider {
 public:
  ProcessProvider(std::string command, std::string profile)
      : command_(std::move(command)), label_("the credential_process of the profile " + quote(profile)) {}

  std::string describe() const override { return label_; }

  rt::Task<Result<AwsCredentials>> provide() override {
    auto run = std::make_shared<ProcessRun>();
    std::string command = command_;
    // The thread is detached and may outlive the task and this provider, so it holds its own
    // command and a share of run.
    auto leaf = rt::suspend([run, command](rt::Waker w) -> rt::CancelHook {
      try {
        std::thread([run, command, w] {
          run_process(*run, command);
          w.wake();
        }).detach();
      } catch (const std::system_error& e) {
        // A zero code would read as a successful start in finish, so EAGAIN replaces it.
        run->start_error = e.code().value() ? e.code().value() : EAGAIN;
        w.wake();
        return {};
      }
      // Cancelling kills the shell; the thread goes on to reap it.
      return rt::CancelHook([run] { run->cancel(); });
    });
    co_await leaf;
    co_return finish(*run);
  }

 private:
  Result<AwsCredentials> finish(ProcessRun& run) const {
    // Must come first: when nothing was started status is still 0, which would pass for a
    // successful exit.
    if (run.start_error != 0)
      return fail("could not be started: " + std::string(std::strerror(run.start_error)));
    if (WIFSIGNALED(run.status)) return fail("was killed by signal " + std::to_string(WTERMSIG(run.status)));
    int code = WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
    if (code != 0) {
      std::string said = reply_excerpt(run.err, 512);
      return fail("exited with status " + std::to_string(code) +
                  (said.empty() ? std::string(" and printed nothing on standard error")
                                : ": " + std::string(trim_whitespace(said))));
    }
    // Tested before parsing because run.out was cut at the cap.
    if (run.out_too_long) return fail("printed more than 1 MiB");
    auto creds = parse_process_credentials(run.out);
    if (!creds) return fail("printed no usable credentials: " + creds.error().message());
    return std::move(creds).value();
  }

  Error fail(const std::string& what) const { return Error(ErrorKind::Credentials, label_ + " " + what); }

  std::string command_;
  std::string label_;
};

}  // namespace

std::shared_ptr<CredentialProvider> make_process_provider(std::string command, std::string profile) {
  return std::make_shared<ProcessProvider>(std::move(command), std::move(profile));
}

}  // namespace quorvel::aws
