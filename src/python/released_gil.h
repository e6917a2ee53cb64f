// The interpreter lock released around the native work of a binding, and what the module does at
// interpreter exit and at a fork. Every binding that releases the lock does so through a
// ReleasedGil, never through pybind11's own guard.
//
// Exit. Python first runs its atexit functions, then finalises: from then on a thread that takes
// the interpreter lock again is ended by the interpreter from inside that lock's acquisition,
// its stack unwound through whatever C++ frames are on it (a frame that may not throw, such as
// a destructor, ends the process with std::terminate). After finalisation the C library's exit
// handlers run, OpenBLAS's and this library's among them, and free what a native call still
// running would use. So the module closes at exit (CloseNativeCallsAtExit, run by atexit before
// the module's other atexit functions):
//  - a call whose native work ends after the close never takes the interpreter lock again: its
//    thread is parked, asleep until the process ends (it is a daemon thread, or the program would
//    not be exiting);
//  - a call that starts after the close keeps the interpreter lock through its native work, so it
//    runs to its end before finalisation goes on (atexit functions registered before the import
//    still use the module);
//  - the close itself waits, the lock released, until no call is inside its native work, for at
//    most kExitWait; a call still running then (a long training) is left to run, and may meet the
//    exit handlers.
// The close is final: it is meant for interpreter exit only.
//
// Fork. A forked child has only the thread that forked, and every lock that another thread held
// at the fork stays held in the child for good. The threads of module calls hold the library's
// locks (an index object's, the stores', the caches') only inside their native work, and a call
// can start its native work only while it holds the interpreter lock, which the forking thread
// holds through the fork. So before every fork of the process (pthread_atfork) the forking thread
// waits until no call is inside its native work, for at most kForkWait: then the child inherits
// no lock held by a module call. Where a call still runs after that, the fork goes on; in the
// child that call's index object refuses every call (index/encrypted_index.h), but a lock it held
// in a store shared with other objects could still stop the child.
#pragma once

#include <Python.h>

#include <chrono>

namespace vorlix::python {

// How long interpreter exit waits for native calls in flight.
inline constexpr std::chrono::seconds kExitWait{10};
// How long a fork waits for native calls in flight.
inline constexpr std::chrono::seconds kForkWait{10};

// Releases the interpreter lock (held by the caller) while it lives and takes it back when it
// ends, except as described above at interpreter exit. Not copyable; use on the stack of the
// binding, around native work that calls no Python API.
class ReleasedGil {
 public:
  ReleasedGil();
  ~ReleasedGil();
  ReleasedGil(const ReleasedGil&) = delete;
  ReleasedGil& operator=(const ReleasedGil&) = delete;

 private:
  PyThreadState* state_ = nullptr;  // null: the lock was kept
};

// Registers the close with Python's atexit. Called once by the module definition, after the
// module's other atexit functions are registered (atexit runs the last registered first).
void CloseNativeCallsAtExit();

// Registers the wait before a fork (pthread_atfork), once per process.
void WaitForNativeCallsAtFork();

}  // namespace vorlix::python
