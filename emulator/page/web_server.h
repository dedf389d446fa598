// The emulator's page: a small HTTP and WebSocket server on the loopback address, so that a
// person can watch the emulator and press its toolbar buttons in a browser.
//
// The server is deliberately narrow. It listens on 127.0.0.1 only. Every request must carry
// the page's token, which is 128 random bits given in the URL the emulator prints. The first
// visit turns it into a cookie and sends the browser on to /page/<place>/, a second secret:
// the cookie is kept to that path, since browsers send a cookie of 127.0.0.1 to every port
// of 127.0.0.1, and no other server of this machine can have the browser ask for a path it
// does not know. The Host header must name the loopback address and the port, so a web site
// that rebinds its name to 127.0.0.1 is refused, and an Origin header, which a WebSocket
// always has, must name the page itself. Only GET and HEAD are served, no file is read or
// written, and a request that is not well-formed HTTP within the limits below closes its
// connection and nothing else.
//
// It runs on one io_context (the emulator's own, on its main thread). What the page shows
// comes from a PageSource, called on that thread.
#pragma once

#include "common/status.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace emulator {

// A request's query, its names and values percent-decoded.
using Query = std::map<std::string, std::string, std::less<>>;

class PageSource {
  public:
    virtual ~PageSource() = default;
    // The page itself (HTML).
    virtual const std::string& Page() = 0;
    // What a page receives when its live connection opens: each a JSON text.
    virtual std::vector<std::string> Greeting() = 0;
    // The answer to a message from a page over its live connection (JSON texts both); empty
    // for none.
    virtual std::string Answer(std::string_view message) = 0;
    // A picture for /image: true with PNG bytes, or false with the reason.
    virtual bool Picture(const Query& query, std::string& png, std::string& reason) = 0;
};

struct WebLimits {
    // Connections open at once; a new one beyond it takes the place of the oldest that has
    // not shown the token yet.
    std::size_t maxConnections = 64;
    std::uint32_t maxHeaderBytes = 8 * 1024;
    // A GET has no body; one that comes with a small body is read and ignored.
    std::uint64_t maxBodyBytes = 1024;
    // A message from a page (its requests are a few hundred bytes).
    std::size_t maxMessageBytes = 64 * 1024;
    // What may wait to be written to a page that does not read; beyond it the page is closed.
    std::size_t maxQueuedBytes = std::size_t{64} << 20;
    // A connection's first request must arrive whole within this time (browsers send it at
    // once); later requests, on a connection that showed the token, within the next.
    std::chrono::seconds firstRequestTimeout{5};
    std::chrono::seconds requestTimeout{30};
};

class WebServer {
  public:
    WebServer(boost::asio::io_context& io, PageSource& source, WebLimits limits = {});
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Listens on 127.0.0.1:`port` (0: the system chooses).
    Status Listen(unsigned port);
    unsigned Port() const;
    const std::string& Token() const;
    // "http://127.0.0.1:<port>/?token=<token>": the link a person opens.
    std::string Url() const;

    // Sends `text` to every open page. Any thread may call it.
    void Broadcast(std::string text);
    // Whether a page is open (on the server's thread).
    bool HasPages() const;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace emulator
