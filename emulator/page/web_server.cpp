#include "page/web_server.h"

#include "common/file_io.h"
#include "common/text.h"

// Boost 1.74's Asio uses std::exchange without including <utility> under C++20.
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <deque>
#include <optional>

namespace emulator {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

// Percent-decoding, '+' as a blank; a '%' without two hex digits stays as it is.
std::string Decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
                   HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

Query ParseQuery(std::string_view text) {
    Query query;
    while (!text.empty()) {
        const auto amp = text.find('&');
        const std::string_view pair = text.substr(0, amp);
        text.remove_prefix(amp == std::string_view::npos ? text.size() : amp + 1);
        if (pair.empty()) continue;
        const auto equals = pair.find('=');
        std::string name = Decoded(pair.substr(0, equals));
        std::string value =
            equals == std::string_view::npos ? std::string() : Decoded(pair.substr(equals + 1));
        query.emplace(std::move(name), std::move(value));
    }
    return query;
}

// The value of cookie `name` in a Cookie header ("a=1; b=2"), if it is there.
std::optional<std::string_view> CookieValue(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const auto semicolon = header.find(';');
        std::string_view pair = header.substr(0, semicolon);
        header.remove_prefix(semicolon == std::string_view::npos ? header.size() : semicolon + 1);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        const auto equals = pair.find('=');
        if (equals != std::string_view::npos && pair.substr(0, equals) == name) {
            return pair.substr(equals + 1);
        }
    }
    return std::nullopt;
}

std::string_view View(boost::beast::string_view text) {
    return std::string_view(text.data(), text.size());
}

}  // namespace

struct WebServer::Impl : std::enable_shared_from_this<WebServer::Impl> {
    Impl(asio::io_context& io, PageSource& source, WebLimits limits)
        : io(io),
          source(source),
          limits(limits),
          acceptor(io),
          retry(io),
          token(UnpredictableText()),
          place(UnpredictableText()) {}

    class ConnectionCount;
    class HttpSession;
    class LiveSession;

    asio::io_context& io;
    PageSource& source;
    const WebLimits limits;
    tcp::acceptor acceptor;
    // After a failed accept (out of descriptors, say), the next waits, longer each time in a
    // row: accepting again at once would only spin.
    asio::steady_timer retry;
    std::chrono::milliseconds backoff{0};
    const std::string token;
    const std::string place;  // where the page lives: /page/<place>/
    unsigned port = 0;
    // Connections open now (HTTP and live), against limits.maxConnections.
    std::size_t connections = 0;
    std::vector<std::weak_ptr<LiveSession>> pages;
    // Connections that have not shown the token yet, oldest first.
    std::deque<std::weak_ptr<HttpSession>> unproven;

    std::string CookieName() const { return "orvalith-page-" + std::to_string(port); }

    // The Host header names us: the loopback address (or "localhost") and our port.
    bool OurHost(std::string_view host) const {
        const std::string lower = Lower(host);
        const std::string suffix = ":" + std::to_string(port);
        return lower == "127.0.0.1" + suffix || lower == "localhost" + suffix;
    }
    bool OurOrigin(std::string_view origin) const {
        const std::string lower = Lower(origin);
        const std::string suffix = ":" + std::to_string(port);
        return lower == "http://127.0.0.1" + suffix || lower == "http://localhost" + suffix;
    }

    void Accept();
    bool EvictOneUnproven();
    void Broadcast(std::shared_ptr<const std::string> text);
};

// Counts a connection for as long as it lives.
class WebServer::Impl::ConnectionCount {
  public:
    explicit ConnectionCount(std::shared_ptr<WebServer::Impl> server) : server_(std::move(server)) {
        ++server_->connections;
    }
    ~ConnectionCount() { --server_->connections; }
    ConnectionCount(const ConnectionCount&) = delete;
    ConnectionCount& operator=(const ConnectionCount&) = delete;
    WebServer::Impl& server() const { return *server_; }

    // Whether a request on it carried the token: until then the connection may be let go to
    // make room (see Accept).
    bool proven = false;

  private:
    std::shared_ptr<WebServer::Impl> server_;
};

// A page's live connection: the server pushes the state and the feed as they change, and the
// page sends its requests (rows, a message of the feed, an action).
class WebServer::Impl::LiveSession : public std::enable_shared_from_this<LiveSession> {
  public:
    LiveSession(std::shared_ptr<ConnectionCount> count, beast::tcp_stream&& stream)
        : count_(std::move(count)), socket_(std::move(stream)) {}

    void Open(http::request<http::string_body> request) {
        socket_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        socket_.read_message_max(server().limits.maxMessageBytes);
        socket_.text(true);
        // A message goes out in one frame: a page of rows is one message, and splitting it
        // only costs frames.
        socket_.auto_fragment(false);
        socket_.async_accept(request, [self = shared_from_this()](beast::error_code error) {
            if (error) return;
            self->server().pages.push_back(self);
            for (std::string& text : self->server().source.Greeting()) {
                self->Send(std::make_shared<const std::string>(std::move(text)));
            }
            self->Read();
        });
    }

    void Send(std::shared_ptr<const std::string> text) {
        if (closed_) return;
        queuedBytes_ += text->size();
        queue_.push_back(std::move(text));
        if (queuedBytes_ > server().limits.maxQueuedBytes && queue_.size() > 1) {
            // A page that does not read any more: let it go rather than hold its backlog.
            Close();
            return;
        }
        if (queue_.size() == 1) Write();
    }

  private:
    WebServer::Impl& server() const { return count_->server(); }

    void Read() {
        socket_.async_read(
            incoming_, [self = shared_from_this()](beast::error_code error, std::size_t) {
                if (error) {
                    self->closed_ = true;
                    return;
                }
                const std::string message = beast::buffers_to_string(self->incoming_.data());
                self->incoming_.consume(self->incoming_.size());
                if (!self->socket_.got_text()) {
                    self->Close();
                    return;
                }
                std::string answer = self->server().source.Answer(message);
                if (!answer.empty())
                    self->Send(std::make_shared<const std::string>(std::move(answer)));
                self->Read();
            });
    }

    void Write() {
        socket_.async_write(asio::buffer(*queue_.front()),
                            [self = shared_from_this()](beast::error_code error, std::size_t) {
                                if (error) {
                                    self->closed_ = true;
                                    return;
                                }
                                self->queuedBytes_ -= self->queue_.front()->size();
                                self->queue_.pop_front();
                                if (!self->queue_.empty() && !self->closed_) self->Write();
                            });
    }

    void Close() {
        if (closed_) return;
        closed_ = true;
        beast::error_code ignored;
        beast::get_lowest_layer(socket_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(socket_).socket().close(ignored);
    }

    std::shared_ptr<ConnectionCount> count_;
    websocket::stream<beast::tcp_stream> socket_;
    beast::flat_buffer incoming_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    std::size_t queuedBytes_ = 0;
    bool closed_ = false;
};

// One HTTP connection: requests one after another, each checked before it is served.
class WebServer::Impl::HttpSession : public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(std::shared_ptr<ConnectionCount> count, tcp::socket&& socket)
        : count_(std::move(count)), stream_(std::move(socket)) {}

    void Read() {
        parser_.emplace();
        parser_->header_limit(server().limits.maxHeaderBytes);
        parser_->body_limit(server().limits.maxBodyBytes);
        stream_.expires_after(count_->proven ? server().limits.requestTimeout
                                             : server().limits.firstRequestTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code error, std::size_t) {
                             // Not HTTP, too large, too slow, or gone: nothing to answer.
                             if (error) return self->Close();
                             self->Serve(self->parser_->release());
                         });
    }

    bool proven() const { return count_->proven; }

    // Lets the connection go to make room for a newer one.
    void Evict() { Close(); }

  private:
    WebServer::Impl& server() const { return count_->server(); }

    using Response = http::response<http::string_body>;

    void Serve(http::request<http::string_body> request) {
        Impl& s = server();
        const bool keepAlive = request.keep_alive();
        const auto refuse = [&](http::status status, std::string text) {
            Respond(Plain(request, status, std::move(text)), false);
        };
        // A name that resolves to us by a trick (DNS rebinding) still sends its own name.
        if (!s.OurHost(View(request[http::field::host]))) {
            return refuse(http::status::forbidden,
                          "This page answers only to 127.0.0.1 and localhost with its port.\n");
        }
        const auto origin = request.find(http::field::origin);
        if (origin != request.end() && !s.OurOrigin(View(origin->value()))) {
            return refuse(http::status::forbidden, "Requests from other sites are refused.\n");
        }
        if (request.method() != http::verb::get && request.method() != http::verb::head) {
            return refuse(http::status::method_not_allowed, "Only GET is served here.\n");
        }
        const std::string_view target = View(request.target());
        const auto question = target.find('?');
        const std::string_view path = target.substr(0, question);
        const Query query = ParseQuery(
            question == std::string_view::npos ? std::string_view() : target.substr(question + 1));

        // The page lives at /page/<place>/, a second secret of the server's, and its cookie is
        // kept to that path: a browser sends a cookie of 127.0.0.1 to every port of
        // 127.0.0.1, and only a request for that path gets it, which no other server of this
        // machine can have a browser make without knowing the place.
        const std::string base = "/page/" + s.place + "/";
        const auto given = query.find("token");
        const bool tokenInQuery = given != query.end() && SameText(given->second, s.token);
        const auto needsToken = [&] {
            refuse(http::status::forbidden,
                   "This page needs its token: open the link that the emulator printed when it "
                   "started.\n");
        };
        if (path == "/") {
            if (!tokenInQuery) return needsToken();
            count_->proven = true;
            // The token becomes a cookie, and the address bar loses it.
            Response response{http::status::see_other, request.version()};
            Secure(response);
            response.set(http::field::location, base);
            response.set(http::field::set_cookie, s.CookieName() + "=" + s.token + "; Path=" +
                                                      base + "; HttpOnly; SameSite=Lax");
            response.prepare_payload();
            return Respond(std::move(response), keepAlive);
        }
        bool fromCookie = false;
        if (const auto cookies = request.find(http::field::cookie); cookies != request.end()) {
            const auto value = CookieValue(View(cookies->value()), s.CookieName());
            fromCookie = value && SameText(*value, s.token);
        }
        const bool atPlace =
            path.size() >= base.size() && SameText(path.substr(0, base.size()), base);
        if (!atPlace || !(fromCookie || tokenInQuery)) return needsToken();
        count_->proven = true;
        const std::string_view rest = path.substr(base.size());

        if (rest == "live" && websocket::is_upgrade(request)) {
            // Browsers always say where a WebSocket comes from; checked above to be us.
            if (origin == request.end()) {
                return refuse(http::status::forbidden, "A live connection needs an Origin.\n");
            }
            stream_.expires_never();
            auto live = std::make_shared<LiveSession>(count_, std::move(stream_));
            live->Open(std::move(request));
            return;
        }
        if (rest.empty()) {
            Response response{http::status::ok, request.version()};
            Secure(response);
            response.set(http::field::content_type, "text/html; charset=utf-8");
            response.body() = s.source.Page();
            response.prepare_payload();
            if (request.method() == http::verb::head) response.body().clear();
            return Respond(std::move(response), keepAlive);
        }
        if (rest == "image") {
            std::string png;
            std::string reason;
            if (!s.source.Picture(query, png, reason)) {
                return Respond(Plain(request, http::status::not_found, reason + "\n"), keepAlive);
            }
            Response response{http::status::ok, request.version()};
            Secure(response);
            response.set(http::field::content_type, "image/png");
            response.body() = std::move(png);
            response.prepare_payload();
            if (request.method() == http::verb::head) response.body().clear();
            return Respond(std::move(response), keepAlive);
        }
        Respond(Plain(request, http::status::not_found, "There is nothing here.\n"), keepAlive);
    }

    // What every answer carries: nothing is cached, nothing is framed by another site, no
    // link on the page sends the address (with a token) on, and the page runs only its own
    // script.
    void Secure(Response& response) const {
        const std::string port = std::to_string(server().port);
        response.set(http::field::server, "orvalith-emulator");
        response.set(http::field::cache_control, "no-store");
        response.set("X-Content-Type-Options", "nosniff");
        response.set("X-Frame-Options", "DENY");
        response.set("Referrer-Policy", "no-referrer");
        response.set("Content-Security-Policy",
                     "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                     "img-src 'self'; connect-src ws://127.0.0.1:" +
                         port + " ws://localhost:" + port +
                         "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    }

    Response Plain(const http::request<http::string_body>& request, http::status status,
                   std::string text) const {
        Response response{status, request.version()};
        Secure(response);
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.body() = std::move(text);
        response.prepare_payload();
        if (request.method() == http::verb::head) response.body().clear();
        return response;
    }

    void Respond(Response response, bool keepAlive) {
        response.keep_alive(keepAlive);
        auto message = std::make_shared<Response>(std::move(response));
        stream_.expires_after(server().limits.requestTimeout);
        http::async_write(
            stream_, *message,
            [self = shared_from_this(), message, keepAlive](beast::error_code error, std::size_t) {
                if (error || !keepAlive) return self->Close();
                self->Read();
            });
    }

    void Close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.close();
    }

    std::shared_ptr<ConnectionCount> count_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
};

void WebServer::Impl::Accept() {
    acceptor.async_accept([self = shared_from_this()](beast::error_code error, tcp::socket socket) {
        if (error == asio::error::operation_aborted || !self->acceptor.is_open()) return;
        if (error) {
            self->backoff = std::clamp(self->backoff * 2, std::chrono::milliseconds(10),
                                       std::chrono::milliseconds(1000));
            self->retry.expires_after(self->backoff);
            self->retry.async_wait([self](beast::error_code waited) {
                if (!waited) self->Accept();
            });
            return;
        }
        self->backoff = std::chrono::milliseconds(0);
        if (self->connections >= self->limits.maxConnections && !self->EvictOneUnproven()) {
            beast::error_code ignored;
            socket.close(ignored);
        } else {
            // Answers are small and wanted at once: no waiting to fill a segment.
            beast::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            auto count = std::make_shared<ConnectionCount>(self);
            auto session = std::make_shared<HttpSession>(std::move(count), std::move(socket));
            // Those at the front that have gone or shown the token need no place in the list.
            while (!self->unproven.empty()) {
                const auto front = self->unproven.front().lock();
                if (front && !front->proven()) break;
                self->unproven.pop_front();
            }
            self->unproven.push_back(session);
            session->Read();
        }
        self->Accept();
    });
}

// When every connection is taken, the oldest one that has not shown the token yet makes room:
// whoever holds connections open without the token cannot keep the person at the page out, a
// browser's request arriving at once. False when every connection has shown it.
bool WebServer::Impl::EvictOneUnproven() {
    while (!unproven.empty()) {
        std::shared_ptr<HttpSession> oldest = unproven.front().lock();
        unproven.pop_front();
        if (oldest && !oldest->proven()) {
            oldest->Evict();
            return true;
        }
    }
    return false;
}

void WebServer::Impl::Broadcast(std::shared_ptr<const std::string> text) {
    std::vector<std::weak_ptr<LiveSession>> open;
    for (const auto& weak : pages) {
        if (auto page = weak.lock()) {
            page->Send(text);
            open.push_back(page);
        }
    }
    pages = std::move(open);
}

WebServer::WebServer(asio::io_context& io, PageSource& source, WebLimits limits)
    : impl_(std::make_shared<Impl>(io, source, limits)) {}

WebServer::~WebServer() {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->retry.cancel();
}

Status WebServer::Listen(unsigned port) {
    beast::error_code error;
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"),
                                 static_cast<unsigned short>(port));
    Impl& s = *impl_;
    s.acceptor.open(endpoint.protocol(), error);
    if (!error) {
#ifdef _WIN32
        // Windows lets another program take over a port bound without exclusive use.
        BOOL exclusive = TRUE;
        ::setsockopt(s.acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
#else
        s.acceptor.set_option(tcp::acceptor::reuse_address(true), error);
#endif
    }
    if (!error) s.acceptor.bind(endpoint, error);
    if (!error) s.acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        beast::error_code ignored;
        s.acceptor.close(ignored);
        return Status::Error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                             error.message());
    }
    s.port = s.acceptor.local_endpoint().port();
    s.Accept();
    return Status::Ok();
}

unsigned WebServer::Port() const {
    return impl_->port;
}

const std::string& WebServer::Token() const {
    return impl_->token;
}

std::string WebServer::Url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?token=" + impl_->token;
}

void WebServer::Broadcast(std::string text) {
    auto shared = std::make_shared<const std::string>(std::move(text));
    asio::post(impl_->io, [impl = impl_, shared] { impl->Broadcast(shared); });
}

bool WebServer::HasPages() const {
    auto& pages = impl_->pages;
    pages.erase(
        std::remove_if(pages.begin(), pages.end(), [](const auto& page) { return page.expired(); }),
        pages.end());
    return !pages.empty();
}

}  // namespace emulator
