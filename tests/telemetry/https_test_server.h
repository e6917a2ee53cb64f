// A local HTTPS server for the telemetry tests: Python's http.server behind ssl, on 127.0.0.1 and
// a free port, with a certificate for IP 127.0.0.1 signed by a test CA made with the openssl
// command-line tool at start. Every request is appended to a log (method, path, headers, body)
// before the answer goes out; the answer's status is read from a file for every request, so a
// test can switch it at any time.
//
//   auto server = HttpsTestServer::Start();   // std::nullopt when python3 or openssl is missing
//   server->SetStatus(500);
//   ... server->Requests() ...
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

extern char** environ;

namespace vorlix_test {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;

  // Values of every header named `name` (case-insensitive).
  std::vector<std::string> Header(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        out.push_back(v);
      }
    }
    return out;
  }
};

class HttpsTestServer {
 public:
  static std::unique_ptr<HttpsTestServer> Start() {
    auto server = std::unique_ptr<HttpsTestServer>(new HttpsTestServer());
    if (!server->MakeCertificates() || !server->Launch()) return nullptr;
    return server;
  }

  ~HttpsTestServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  int port() const { return port_; }
  // "https://<host>:<port>"
  std::string Url(const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port_);
  }
  const std::string& ca_file() const { return ca_; }
  // A CA that did not sign the server's certificate.
  const std::string& other_ca_file() const { return other_ca_; }

  void SetStatus(int status) { std::ofstream(dir_.Sub("status")) << status; }

  // Forgets the requests logged so far and answers 200 again.
  void Reset() {
    std::ofstream(dir_.Sub("requests.log"), std::ios::trunc);
    SetStatus(200);
  }

  std::vector<RecordedRequest> Requests() const {
    std::vector<RecordedRequest> out;
    std::ifstream in(dir_.Sub("requests.log"));
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      const auto j = nlohmann::json::parse(line);
      RecordedRequest r;
      r.method = j["method"];
      r.path = j["path"];
      for (const auto& h : j["headers"]) r.headers.emplace_back(h[0], h[1]);
      const std::string hex = j["body"];
      for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        r.body.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      }
      out.push_back(std::move(r));
    }
    return out;
  }

 private:
  HttpsTestServer() = default;

  bool Run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }

  bool MakeCertificates() {
    const std::string d = dir_.str();
    ca_ = d + "/ca.pem";
    other_ca_ = d + "/other_ca.pem";
    std::ofstream(d + "/server.ext")
        << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
        << "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string ca_ext =
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign";
    return Run("openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + ca_ +
               " -days 2 -subj /CN=vorlix-test-ca" + ca_ext) &&
           Run("openssl req -x509" + ec + " -keyout " + d + "/other_ca.key -out " + other_ca_ +
               " -days 2 -subj /CN=vorlix-other-ca" + ca_ext) &&
           Run("openssl req" + ec + " -keyout " + d + "/server.key -out " + d +
               "/server.csr -subj /CN=127.0.0.1") &&
           Run("openssl x509 -req -in " + d + "/server.csr -CA " + ca_ + " -CAkey " + d +
               "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d +
               "/server.ext");
  }

  bool Launch() {
    const std::string script = dir_.Sub("server.py");
    std::ofstream(script) << R"PY(
import http.server, json, os, ssl, sys
d = sys.argv[1]

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        try:
            status = int(open(os.path.join(d, "status")).read().strip())
        except Exception:
            status = 200
        record = {"method": self.command, "path": self.path,
                  "headers": [[k, v] for k, v in self.headers.items()], "body": body.hex()}
        with open(os.path.join(d, "requests.log"), "a") as log:
            log.write(json.dumps(record) + "\n")
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_POST = do_GET = do_PUT = answer

    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(os.path.join(d, "server.pem"), os.path.join(d, "server.key"))
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";
    Reset();
    int out[2];
    if (pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string python = "python3";
    std::string dir = dir_.str();
    char* argv[] = {python.data(), const_cast<char*>(script.c_str()), dir.data(), nullptr};
    const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      close(out[0]);
      return false;
    }
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    port_ = std::atoi(line.c_str());
    return port_ > 0;
  }

  TempDir dir_;
  std::string ca_;
  std::string other_ca_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace vorlix_test
