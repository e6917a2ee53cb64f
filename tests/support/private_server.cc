/*
 * Starts, drives and removes one test server per object by running the kind's functions from
 * scripts/services/<kind>.sh in a child bash. The constructor makes a private service folder and
 * copies the process environment into env_, dropping the shared servers' settings. It runs the
 * start function and then replaces env_ with the environment the script ends with. Every later Run
 * sources the script again with that environment, so Connection, Kill, Restart and the destructor
 * all rely on what the start exported. Script error output is appended to script.log in the
 * service folder, which the constructor quotes when the start fails.
 */
#include "support/private_server.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace vorlix_test {

namespace {

// True when some non-empty PATH directory holds an executable of that name; an unset PATH gives no
// directories and so false.
bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The constructor keeps this one variable when it drops the others starting with VORLIX_POSTGRES_,
// so the script sees the same binaries Unavailable checked.
std::string PostgresBin() {
  const char* bin = std::getenv("VORLIX_POSTGRES_BIN");
  return bin != nullptr ? bin : "/usr/lib/postgresql/15/bin";
}

// Runs bash -c `script` with `env`; returns its standard output. Throws std::runtime_error when
// it cannot be run or exits non-zero (the caller adds the error output it saved).
std::string RunBash(const std::string& script, const std::map<std::string, std::string>& env) {
  // The strings must live until execve, since envp points into their buffers.
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string bash = "/bin/bash", dash_c = "-c", body = script;
  char* argv[] = {bash.data(), dash_c.data(), body.data(), nullptr};

  int fds[2];
  // O_CLOEXEC closes both ends in the child at exec; dup2 gives the new stdout descriptor no such
  // flag, so only stdout stays tied to the pipe.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid == 0) {
    if (dup2(fds[1], STDOUT_FILENO) < 0) _exit(127);
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  // The parent drops its write end before reading; otherwise read would never see end-of-file
  // after the child exits.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    throw std::runtime_error("fork failed");
  }
  std::string out;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fds[0], chunk, sizeof(chunk));
    // Interrupted reads are retried; any other error ends the output like end-of-file.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  // A child ended by a signal counts as a failure, as does any non-zero exit.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("script failed");
  return out;
}

}  // namespace

std::optional<std::string> PrivateServer::Unavailable(const std::string& kind) {
  if (kind == "postgres") {
    if (access((PostgresBin() + "/pg_ctl").c_str(), X_OK) != 0) {
      return "no PostgreSQL 15 server binaries (" + PostgresBin() + ")";
    }
    if (geteuid() != 0 || !OnPath("runuser")) {
      return "a PostgreSQL server of the test's own needs root (it runs as postgres)";
    }
    return std::nullopt;
  }
  // Any kind other than "postgres" is checked as Redis.
  if (!OnPath("redis-server") || !OnPath("redis-cli") || !OnPath("openssl")) {
    return "a Redis server of the test's own needs redis-server, redis-cli and openssl";
  }
  return std::nullopt;
}

PrivateServer::PrivateServer(const std::string& kind) : kind_(kind) {
  if (kind != "postgres" && kind != "redis") throw std::invalid_argument("unknown server kind");
  // In memory where the system has a memory file system: a server that syncs every write (Redis
  // here) runs at the speed of memory.
  std::error_code no_shm;
  // The error_code overload makes a failing check fall back to the temporary folder instead of
  // throwing.
  const std::filesystem::path parent = std::filesystem::is_directory("/dev/shm", no_shm)
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
  std::string pattern = (parent / "vorlix-server-XXXXXX").string();
  // mkdtemp fills in the XXXXXX of the buffer in place, so pattern becomes the created path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  service_dir_ = pattern;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = entry.substr(0, eq);
    // The shared servers' settings (a sourcing shell exported them) would point the script at
    // those servers.
    if (name.rfind("VORLIX_TEST_", 0) == 0 || name.rfind("VORLIX_POSTGRES_", 0) == 0) {
      if (name != "VORLIX_POSTGRES_BIN") continue;
    }
    env_[name] = entry.substr(eq + 1);
  }
  env_["SERVICE_DIR"] = service_dir_;
  env_["VORLIX_REDIS_PERSIST"] = "1";
  try {
    // What the start exported becomes the environment of every later call.
    const std::string out = RunBash(
        "exec 2>>\"$SERVICE_DIR/script.log\"; set -euo pipefail; cd '" VORLIX_SOURCE_DIR
        "'; source scripts/services/" + kind_ + ".sh; service_" + kind_ + "_start >&2; env -0",
        env_);
    // The start's `env -0` lists entries split by NUL bytes, for example "A=1\0B=2\0". The map is
    // rebuilt from exactly these.
    env_.clear();
    std::stringstream entries(out);
    for (std::string entry; std::getline(entries, entry, '\0');) {
      const size_t eq = entry.find('=');
      if (eq != std::string::npos) env_[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    if (Connection().empty()) throw std::runtime_error("the server's address was not exported");
  } catch (const std::runtime_error& e) {
    std::ifstream log(service_dir_ + "/script.log");
    std::stringstream text;
    text << log.rdbuf();
    const std::string message = kind_ + " server did not start (" + e.what() + "): " + text.str();
    // Stops a half-started server before its folder is removed; a failing stop is ignored so the
    // start error is the one thrown.
    try {
      Run("service_" + kind_ + "_stop");
    } catch (const std::exception&) {
    }
    std::error_code ignored;
    std::filesystem::remove_all(service_dir_, ignored);
    throw std::runtime_error(message);
  }
}

PrivateServer::~PrivateServer() {
  try {
    Run("service_" + kind_ + "_stop");
  } catch (const std::exception&) {
  }
  std::error_code ignored;
  std::filesystem::remove_all(service_dir_, ignored);
}

void PrivateServer::Run(const std::string& commands) {
  try {
    // Both output streams go to the log, so the commands' output is discarded.
    RunBash("exec 2>>\"$SERVICE_DIR/script.log\" >&2; set -euo pipefail; cd '" VORLIX_SOURCE_DIR
            "'; source scripts/services/" + kind_ + ".sh; " + commands,
            env_);
  } catch (const std::runtime_error&) {
    throw std::runtime_error(kind_ + " server: " + commands + " failed (see " + service_dir_ +
                             "/script.log)");
  }
}

void PrivateServer::Kill() { Run("service_" + kind_ + "_kill"); }

void PrivateServer::Restart() { Run("service_" + kind_ + "_restart"); }

void PrivateServer::RestartLoadingSlowly() {
  if (kind_ != "redis") throw std::invalid_argument("only a Redis server loads slowly");
  Run("service_redis_restart_loading_slowly");
}

std::string PrivateServer::Connection() const {
  auto get = [&](const std::string& name) {
    auto found = env_.find(name);
    return found != env_.end() ? found->second : std::string();
  };
  if (kind_ == "postgres") return get("VORLIX_TEST_POSTGRES_DSN");
  const std::string port = get("VORLIX_TEST_REDIS_PORT");
  return port.empty() ? std::string() : "host:127.0.0.1,port:" + port + ",db:0";
}

}  // namespace vorlix_test
