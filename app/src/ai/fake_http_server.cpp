/*
 * Listens on a loopback port and serves connections one after another on a single background
 * thread. The constructor binds and listens before it starts that thread, so the port is known
 * once construction ends. For each connection the thread collects the headers and the announced
 * body, records the request, asks the handler for a reply and sends it. The mutex guards the
 * recorded requests and the sockets held open without an answer.
 */
#include "ai/fake_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace qel::test {

TestHttpServer::TestHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("test server: cannot listen");
  }
  // The port was left at zero for the bind, so the kernel picked a free one; the bound address has
  // to be read back to learn it.
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because serve() polls listen_fd_ straight away.
  thread_ = std::thread([this] { serve(); });
}

TestHttpServer::~TestHttpServer() {
  // The flag must be set before the join or the loop would not end. The sockets are closed only
  // after the join, when the thread can no longer use them.
  quit_ = true;
  thread_.join();
  close(listen_fd_);
  std::lock_guard lk(mu_);
  for (int fd : open_fds_) close(fd);
}

std::vector<HttpRequest> TestHttpServer::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void TestHttpServer::serve() {
  while (!quit_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit bounds how long an idle server takes to notice quit_.
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) handle(fd);
  }
}

void TestHttpServer::handle(int fd) {
  std::string data;
  char buf[65536];
  size_t header_end = std::string::npos;
  size_t content_length = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // The 4 is the length of the blank-line marker. With header_end 40 and a Content-Length of 5,
    // reading stops at 49 bytes.
    if (header_end != std::string::npos && data.size() >= header_end + 4 + content_length) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
    // Searches all data so far, so a marker split across two reads is still found. Once it is
    // found the header scan does not run again.
    if (header_end == std::string::npos &&
        (header_end = data.find("\r\n\r\n")) != std::string::npos) {
      std::string head = data.substr(0, header_end);
      for (size_t pos = 0; pos < head.size();) {
        size_t eol = head.find("\r\n", pos);
        std::string line =
            head.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
        pos = eol == std::string::npos ? head.size() : eol + 2;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (name == "content-length") content_length = std::stoul(line.substr(colon + 1));
      }
    }
  }
  HttpRequest req;
  if (header_end != std::string::npos) {
    std::string head = data.substr(0, header_end);
    size_t eol = head.find("\r\n");
    std::string first = head.substr(0, eol);
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // position 4.
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    for (size_t pos = eol + 2; pos < head.size() && eol != std::string::npos;) {
      size_t next = head.find("\r\n", pos);
      std::string line =
          head.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
      pos = next == std::string::npos ? head.size() : next + 2;
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers[name] = value;
    }
    req.body = data.substr(header_end + 4);
  }
  {
    // Recorded before the handler runs, so a request that never gets an answer still shows up. The
    // lock ends with this block, which lets a handler call requests().
    std::lock_guard lk(mu_);
    requests_.push_back(req);
  }
  HttpReply reply = handler_(req);
  if (reply.never_answer) {
    std::lock_guard lk(mu_);
    // The socket stays open for the client to wait on until the destructor closes it.
    open_fds_.push_back(fd);
    return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
  for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
  out += reply.body;
  size_t done = 0;
  while (done < out.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
}

}  // namespace qel::test
