// Runs parts of a test program in processes of their own, for tests about what survives a process:
// reopening stores in a new process, two processes on one store, a process killed mid-write.
//
// A test file registers named roles during static initialisation:
//
//   const bool kWriter = vorlix_test::RegisterChildRole("writer", [](const ChildArgs& args) {
//     ...;            // the work of the child process
//     return 0;       // its exit code
//   });
//
// and a test starts one with `ChildProcess child("writer", {dir});`. The test program is executed
// again as a new process (nothing is inherited but the environment and standard error), runs only
// that role before any test, and exits with the role's result through exit(), so static objects
// are destroyed as in any normal end of a process. A role that throws exits with code 126.
//
// A role reports to its parent line by line with SendToParent; the parent reads with ReadLine.
#pragma once

#include <sys/types.h>

#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace vorlix_test {

using ChildArgs = std::vector<std::string>;
using ChildRole = std::function<int(const ChildArgs&)>;

// Registers `role` under `name` (names must be unique in a test program). Returns true, for use
// in a static initialiser.
bool RegisterChildRole(const std::string& name, ChildRole role);

// In a child role: sends one line (without its newline) to the parent. Throws std::runtime_error
// when called outside a child role or when the parent has gone.
void SendToParent(const std::string& line);

class ChildProcess {
 public:
  // Starts this test program again running `role` with `args` (no argument may contain the byte
  // 0x1F). Throws std::runtime_error when the process cannot be started.
  ChildProcess(const std::string& role, const ChildArgs& args);
  // A child still running is killed (SIGKILL) and reaped.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line the child sent; std::nullopt once the child has closed its end (it exited).
  std::optional<std::string> ReadLine();
  // Sends `signal` to the child.
  void Kill(int signal);
  // Waits for the child to end: its exit code, or 128 + the signal number when a signal ended it.
  int Wait();

 private:
  pid_t pid_ = -1;
  int from_child_ = -1;
  bool reaped_ = false;
  int result_ = -1;
  std::string buffer_;
};

// Runs `body` in a child made by fork(), which inherits the whole process as it is (the locks its
// threads hold, not the threads), and returns the child's exit code: 128 + the signal number when
// a signal ended it, 98 when `body` threw. A child that hangs is ended by an alarm after 60 s, far
// beyond any run.
int InForkedChild(const std::function<int()>& body);

}  // namespace vorlix_test

// In a child role: a failed check is reported on standard error and ends the role with code 1.
#define CHILD_CHECK(cond)                                                         \
  do {                                                                            \
    if (!(cond)) {                                                                \
      std::cerr << __FILE__ << ":" << __LINE__ << ": child check failed: " #cond \
                << std::endl;                                                     \
      return 1;                                                                   \
    }                                                                             \
  } while (0)
