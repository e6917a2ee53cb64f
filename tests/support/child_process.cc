/*
 * Lets a test program run itself again as a child process in a named role. Roles are registered by
 * name; ChildProcess re-executes the running binary, passing the role, its joined arguments and a
 * pipe descriptor in the environment. In the child, a global test environment finds the role, runs
 * it and exits before any test starts. The child writes lines to the parent with SendToParent, and
 * the parent reads them with ReadLine and collects the exit status with Wait. InForkedChild
 * instead runs a function in a plain fork and returns its exit code.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <stdexcept>

extern char** environ;

namespace vorlix_test {

namespace {

constexpr char kRoleVar[] = "VORLIX_TEST_CHILD_ROLE";
constexpr char kArgsVar[] = "VORLIX_TEST_CHILD_ARGS";
constexpr char kFdVar[] = "VORLIX_TEST_CHILD_FD";
// Arguments travel joined by this byte, so the constructor refuses any argument that contains it.
constexpr char kSeparator = '\x1f';
// In the child, the pipe's write end always sits at this descriptor, whatever number pipe2 gave it
// in the parent.
constexpr int kChildFd = 3;

// A function-local static is built on first use, so roles registered from other files' static
// initializers find the map ready.
std::map<std::string, ChildRole>& Roles() {
  static std::map<std::string, ChildRole> roles;
  return roles;
}

// Runs the requested role, if any, as the first thing the test runner does, and ends the process.
class ChildRoleRunner : public testing::Environment {
 public:
  void SetUp() override {
    const char* name = std::getenv(kRoleVar);
    if (name == nullptr) return;
    ChildArgs args;
    // "a\x1fb" splits into {"a", "b"}; an unset or empty variable yields no arguments.
    if (const char* joined = std::getenv(kArgsVar); joined != nullptr && *joined != '\0') {
      std::string rest = joined;
      size_t start = 0;
      for (size_t pos; (pos = rest.find(kSeparator, start)) != std::string::npos; start = pos + 1) {
        args.push_back(rest.substr(start, pos - start));
      }
      args.push_back(rest.substr(start));
    }
    // The exit code is 125 for an unknown role, 126 for a role that threw, and otherwise what the
    // role returned.
    int code = 125;
    auto found = Roles().find(name);
    if (found == Roles().end()) {
      std::cerr << "unknown child role: " << name << std::endl;
    } else {
      try {
        code = found->second(args);
      } catch (const std::exception& e) {
        std::cerr << "child role " << name << " failed: " << e.what() << std::endl;
        code = 126;
      }
    }
    std::fflush(nullptr);
    std::exit(code);
  }
};

const bool kRunnerRegistered = [] {
  testing::AddGlobalTestEnvironment(new ChildRoleRunner);
  return true;
}();

}  // namespace

bool RegisterChildRole(const std::string& name, ChildRole role) {
  (void)kRunnerRegistered;
  Roles().emplace(name, std::move(role));
  return true;
}

void SendToParent(const std::string& line) {
  const char* fd_text = std::getenv(kFdVar);
  if (fd_text == nullptr) throw std::runtime_error("SendToParent outside a child role");
  const int fd = std::atoi(fd_text);
  std::string message = line + "\n";
  size_t done = 0;
  // Loops over partial writes and retries on EINTR; a failed or zero-byte write ends with an
  // exception.
  while (done < message.size()) {
    ssize_t n = write(fd, message.data() + done, message.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("SendToParent: the parent has gone");
    done += static_cast<size_t>(n);
  }
}

ChildProcess::ChildProcess(const std::string& role, const ChildArgs& args) {
  // Everything the new process needs is prepared before fork: between fork and exec only
  // async-signal-safe calls are made.
  char exe[4096];
  ssize_t len = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (len <= 0) throw std::runtime_error("cannot find the test program");
  exe[len] = '\0';

  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].find(kSeparator) != std::string::npos) {
      throw std::invalid_argument("child argument holds the separator byte");
    }
    if (i > 0) joined += kSeparator;
    joined += args[i];
  }
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // Leaves out inherited role and gtest variables, so the child neither takes on a parent's role
    // nor inherits its test filter or sharding settings.
    if (entry.rfind("VORLIX_TEST_CHILD_", 0) == 0 || entry.rfind("GTEST_", 0) == 0) continue;
    env_strings.push_back(entry);
  }
  env_strings.push_back(std::string(kRoleVar) + "=" + role);
  env_strings.push_back(std::string(kArgsVar) + "=" + joined);
  env_strings.push_back(std::string(kFdVar) + "=" + std::to_string(kChildFd));
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // Selects every test, but the role runner exits in SetUp before any of them runs.
  std::string filter = "--gtest_filter=*";
  char* argv[] = {exe, filter.data(), nullptr};

  int fds[2];
  // O_CLOEXEC keeps the read end and /dev/null from surviving exec in the child.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull < 0) {
    close(fds[0]);
    close(fds[1]);
    throw std::runtime_error("cannot open /dev/null");
  }
  pid_t pid = fork();
  if (pid == 0) {
    // The child's standard output would only carry the test runner's banner.
    if (dup2(devnull, STDOUT_FILENO) < 0) _exit(127);
    // If the write end is already descriptor 3, dup2 would leave its close-on-exec flag set, so
    // the flag is cleared instead.
    if (fds[1] == kChildFd) {
      if (fcntl(kChildFd, F_SETFD, 0) != 0) _exit(127);
    } else if (dup2(fds[1], kChildFd) < 0) {
      _exit(127);
    }
    execve(exe, argv, envp.data());
    _exit(127);
  }
  // The parent drops its copy of the write end so that ReadLine sees end of file once the child
  // exits.
  close(fds[1]);
  close(devnull);
  if (pid < 0) {
    close(fds[0]);
    throw std::runtime_error("fork failed");
  }
  pid_ = pid;
  from_child_ = fds[0];
}

ChildProcess::~ChildProcess() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    try {
      Wait();
    } catch (const std::exception&) {
    }
  }
  if (from_child_ >= 0) close(from_child_);
}

// Returns one buffered line at a time, without its newline. On end of file or a read error it
// returns nullopt and drops any unterminated text.
std::optional<std::string> ChildProcess::ReadLine() {
  while (true) {
    size_t newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    char chunk[4096];
    ssize_t n = read(from_child_, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

void ChildProcess::Kill(int signal) {
  if (!reaped_ && pid_ > 0) kill(pid_, signal);
}

int ChildProcess::Wait() {
  if (reaped_) return result_;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  reaped_ = true;
  if (WIFEXITED(status)) {
    result_ = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A death by signal reads as 128 plus its number, so SIGKILL gives 137.
    result_ = 128 + WTERMSIG(status);
  }
  return result_;
}

int InForkedChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    // The alarm bounds a hung body: SIGALRM ends it, and the caller sees 142. A body that throws
    // exits with 98.
    alarm(60);
    int code = 99;
    try {
      code = body();
    } catch (...) {
      code = 98;
    }
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace vorlix_test
