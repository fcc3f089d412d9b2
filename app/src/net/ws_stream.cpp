/*
 * Turns Beast's asynchronous operations into calls that block for a limited time. Each operation
 * gets a handler that sets a flag, and the calling thread runs the stream's own io_context until
 * that flag is set or the deadline passes. Handlers run only inside such a call, so nothing moves
 * between calls. A read that outlasts its wait stays pending in Impl, and a later write or ping
 * may be the call that completes it.
 */
#include "net/ws_stream.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>

namespace qel {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

}  // namespace

// The io_context is declared first and so destroyed last, after the socket and the buffer whose
// operations it runs.
struct WsStream::Impl {
  net::io_context io;
  std::optional<websocket::stream<tcp::socket>> ws;
  beast::flat_buffer buf;
  bool read_pending = false;
  // Kept here and not on the stack of read_for, because the read's handler may run in a later
  // call; read_pending stays true until read_for has collected the result.
  bool read_done = false;
  beast::error_code read_ec;
  std::atomic<uint64_t> pongs{0};
  std::atomic<uint64_t> pongs_in{0};

  // Runs handlers until `done` or the deadline; answers whether `done` became true.
  bool run_until(const bool& done, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!done) {
      // An io_context that ran out of work is stopped and would return 0 at once without running
      // anything, so it is restarted first. One pass may run a handler of another operation, such
      // as a pending read, hence the loop on `done`.
      if (io.stopped()) io.restart();
      if (io.run_one_until(deadline) == 0 && !done) {
        if (Clock::now() >= deadline) return false;
        if (io.stopped()) io.restart();
      }
    }
    return true;
  }

  // The callback keeps a pointer to this Impl. That holds when the stream is handed over, since
  // only the unique_ptr moves and the Impl stays where it is.
  void install_callbacks() {
    ws->control_callback([this](websocket::frame_type kind, beast::string_view) {
      // The stream answers a ping with a pong of the same payload by itself during reads.
      if (kind == websocket::frame_type::ping) ++pongs;
      if (kind == websocket::frame_type::pong) ++pongs_in;
    });
  }
};

WsStream::WsStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Ends the TCP connection without a close frame; a caller that wants the closing handshake calls
// close() first. The error_code forms keep a socket that is already closed from throwing here.
WsStream::~WsStream() {
  if (impl_ && impl_->ws) {
    beast::error_code ec;
    impl_->ws->next_layer().shutdown(tcp::socket::shutdown_both, ec);
    impl_->ws->next_layer().close(ec);
  }
}

// The timeout applies to the TCP connection and to the handshake separately, so with 5 s the
// attempt can take about 10 s, plus the time `vet` needs.
Result<std::unique_ptr<WsStream>> WsStream::connect(
    const std::string& host, uint16_t port, const std::string& target,
    const std::string& user_agent, std::chrono::milliseconds timeout,
    const std::map<std::string, std::string>& headers, const std::function<VoidResult(int)>& vet) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  // Parses a numeric address only; a host name is not looked up and ends in an error.
  auto address = net::ip::make_address(host, ec);
  if (ec) return error(ec.message());
  tcp::socket sock(impl->io);
  bool done = false;
  sock.async_connect(tcp::endpoint(address, port), [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  // On a timeout the handler is destroyed uncalled together with the io_context, so its references
  // to the locals are not used after the return.
  if (!impl->run_until(done, timeout)) return error("connection attempt timed out");
  if (ec) return error(ec.message());
  if (vet) {
    if (auto verdict = vet(sock.native_handle()); !verdict.ok()) return error(verdict.error());
  }
  sock.set_option(tcp::no_delay(true), ec);
  impl->ws.emplace(std::move(sock));
  impl->ws->set_option(
      websocket::stream_base::decorator([user_agent, headers](websocket::request_type& req) {
        req.set(http::field::user_agent, user_agent);
        // Set after the User-Agent, so an entry of that name in `headers` replaces it.
        for (const auto& [name, value] : headers) req.set(name, value);
      }));
  websocket::response_type res;
  done = false;
  impl->ws->async_handshake(res, host + ":" + std::to_string(port), target,
                            [&](beast::error_code e) {
                              ec = e;
                              done = true;
                            });
  if (!impl->run_until(done, timeout)) return error("WebSocket handshake timed out");
  if (ec) {
    std::string why = ec.message();
    // A server that declines with 403 adds " (HTTP 403)" to the text; a 101 that fails on other
    // grounds adds nothing.
    if (res.result_int() != 0 && res.result_int() != 101) {
      why += " (HTTP " + std::to_string(res.result_int()) + ")";
    }
    return error(why);
  }
  impl->install_callbacks();
  return std::unique_ptr<WsStream>(new WsStream(std::move(impl)));
}

// Reads the HTTP request itself before Beast's accept, so that `admit` can decide while a plain
// HTTP answer is still possible. The timeout starts anew for reading the request, for writing a
// refusal and for accepting.
Result<std::unique_ptr<WsStream>> WsStream::accept(
    int fd, std::chrono::milliseconds timeout,
    const std::function<VoidResult(const WsHandshakeRequest&)>& admit) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  tcp::socket sock(impl->io);
  // From here the socket owns the descriptor and closes it on the later error returns. The
  // descriptor must be an IPv4 one.
  sock.assign(tcp::v4(), fd, ec);
  if (ec) return error(ec.message());
  sock.set_option(tcp::no_delay(true), ec);
  http::request<http::string_body> req;
  bool done = false;
  http::async_read(sock, impl->buf, req, [&](beast::error_code e, size_t) {
    ec = e;
    done = true;
  });
  if (!impl->run_until(done, timeout)) return error("opening handshake timed out");
  if (ec) return error(ec.message());
  if (!websocket::is_upgrade(req)) return error("not a WebSocket upgrade request");
  WsHandshakeRequest seen;
  seen.target = std::string(req.target());
  for (const auto& field : req) {
    std::string name(field.name_string());
    // Lower-casing lets `admit` find "origin" however the client spelled it, and makes differently
    // spelled repeats count as one name.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    seen.headers[name] = std::string(field.value());
    ++seen.header_counts[name];
  }
  auto verdict = admit(seen);
  if (!verdict.ok()) {
    http::response<http::string_body> refuse{http::status::forbidden, req.version()};
    refuse.set(http::field::connection, "close");
    refuse.body() = verdict.error();
    refuse.prepare_payload();
    done = false;
    http::async_write(sock, refuse, [&](beast::error_code, size_t) { done = true; });
    // The refusal's outcome is ignored, but it must be waited for: `refuse` and the socket have to
    // live until the write ends.
    impl->run_until(done, timeout);
    return error(verdict.error());
  }
  impl->ws.emplace(std::move(sock));
  done = false;
  // The request has already been taken off the socket, so it is passed in and not read again.
  impl->ws->async_accept(req, [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  if (!impl->run_until(done, timeout)) return error("opening handshake timed out");
  if (ec) return error(ec.message());
  impl->buf.consume(impl->buf.size());
  impl->install_callbacks();
  return std::unique_ptr<WsStream>(new WsStream(std::move(impl)));
}

Result<std::optional<WsMessage>> WsStream::read_for(std::chrono::milliseconds wait) {
  Impl& m = *impl_;
  // Beast allows one read at a time, so a read left over from an earlier call is continued and no
  // second one is started.
  if (!m.read_pending) {
    m.read_pending = true;
    m.read_done = false;
    m.ws->async_read(m.buf, [&m](beast::error_code e, size_t) {
      m.read_ec = e;
      m.read_done = true;
    });
  }
  if (!m.run_until(m.read_done, wait)) return std::optional<WsMessage>();
  m.read_pending = false;
  m.read_done = false;
  // An orderly close by the peer comes back as a kClose message; other failures, such as a dropped
  // connection, come back as an error.
  if (m.read_ec == websocket::error::closed) {
    return std::optional<WsMessage>(WsMessage{WsMessage::kClose, ""});
  }
  if (m.read_ec) return error(m.read_ec.message());
  WsMessage msg;
  msg.kind = m.ws->got_text() ? WsMessage::kText : WsMessage::kBinary;
  msg.data = beast::buffers_to_string(m.buf.data());
  // A read appends to the buffer, so without this the next message would start with the text of
  // this one.
  m.buf.consume(m.buf.size());
  return std::optional<WsMessage>(std::move(msg));
}

VoidResult WsStream::write_text(const std::string& text, std::chrono::milliseconds timeout) {
  Impl& m = *impl_;
  m.ws->text(true);
  bool done = false;
  beast::error_code ec;
  // The buffer points into `text` without copying it, so the string must stay unchanged until the
  // write has ended.
  m.ws->async_write(net::buffer(text), [&](beast::error_code e, size_t) {
    ec = e;
    done = true;
  });
  if (!m.run_until(done, timeout)) {
    beast::error_code ignore;
    // Closing the socket makes the unfinished write fail, and the run after it lets the handler
    // finish while `ec` and `done` still exist. The connection cannot be used after a write
    // timeout.
    m.ws->next_layer().close(ignore);
    m.run_until(done, std::chrono::seconds(1));
    return error("write timed out");
  }
  if (ec) return error(ec.message());
  return ok_status();
}

void WsStream::close() {
  Impl& m = *impl_;
  bool done = false;
  m.ws->async_close(websocket::close_reason(websocket::close_code::none),
                    [&](beast::error_code) { done = true; });
  m.run_until(done, std::chrono::seconds(1));
}

// Counts pings as they are seen, and like the pong count it moves only while a read is being run.
uint64_t WsStream::pongs_sent() const { return impl_->pongs.load(); }
uint64_t WsStream::pongs_received() const { return impl_->pongs_in.load(); }

VoidResult WsStream::ping(const std::string& payload) {
  Impl& m = *impl_;
  bool done = false;
  beast::error_code ec;
  // The payload ends at its first zero byte, because it goes through c_str(), and must fit the 125
  // bytes a WebSocket control frame can carry.
  m.ws->async_ping(websocket::ping_data(payload.c_str()), [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  if (!m.run_until(done, std::chrono::seconds(5))) return error("ping timed out");
  if (ec) return error(ec.message());
  return ok_status();
}

}  // namespace qel
