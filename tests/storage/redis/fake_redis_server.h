// A scripted stand-in for a Redis server, for replies a real server does not give (wrong shapes,
// errors in the middle of a pipeline, dropped connections, protocol garbage). It listens on
// 127.0.0.1, serves one connection at a time, decodes each command and sends back what the
// handler returns as raw protocol bytes; kClose closes the connection instead.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <hiredis/hiredis.h>

namespace vorlix_test {

class FakeRedisServer {
 public:
  using Command = std::vector<std::string>;
  using Handler = std::function<std::string(const Command&)>;
  static inline const std::string kClose = "<close>";

  // Answers of a healthy server to the commands a keystore sends while connecting.
  static std::string DefaultReply(const Command& command) {
    if (command.empty()) return "-ERR empty command\r\n";
    if (command[0] == "PING") return "+PONG\r\n";
    if (command[0] == "CLIENT" && command.size() > 1 && command[1] == "ID") return ":1\r\n";
    return "+OK\r\n";
  }

  explicit FakeRedisServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener_, 4) != 0 || pipe(stop_) != 0) {
      throw std::runtime_error("fake Redis server cannot listen");
    }
    socklen_t length = sizeof(address);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }

  ~FakeRedisServer() {
    char byte = 0;
    (void)!write(stop_[1], &byte, 1);
    thread_.join();
    close(listener_);
    close(stop_[0]);
    close(stop_[1]);
  }

  int port() const { return port_; }
  std::string ConnectionString() const {
    return "host:127.0.0.1,port:" + std::to_string(port_) + ",db:0";
  }

 private:
  // Waits until `fd` is readable; false when the server is told to stop.
  bool WaitReadable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (poll(fds, 2, -1) < 0) {
    }
    return (fds[1].revents & POLLIN) == 0;
  }

  void Serve() {
    while (WaitReadable(listener_)) {
      int connection = accept(listener_, nullptr, nullptr);
      if (connection < 0) continue;
      ServeConnection(connection);
      close(connection);
    }
  }

  void ServeConnection(int connection) {
    redisReader* reader = redisReaderCreate();
    char buffer[65536];
    bool open = true;
    while (open && WaitReadable(connection)) {
      ssize_t n = recv(connection, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      redisReaderFeed(reader, buffer, static_cast<size_t>(n));
      void* parsed = nullptr;
      while (open && redisReaderGetReply(reader, &parsed) == REDIS_OK && parsed != nullptr) {
        auto* request = static_cast<redisReply*>(parsed);
        Command command;
        for (size_t i = 0; request->type == REDIS_REPLY_ARRAY && i < request->elements; ++i) {
          command.emplace_back(request->element[i]->str, request->element[i]->len);
        }
        freeReplyObject(request);
        std::string answer = handler_(command);
        if (answer == kClose) {
          open = false;
        } else {
          (void)!send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
      }
    }
    redisReaderFree(reader);
  }

  Handler handler_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
};

}  // namespace vorlix_test
