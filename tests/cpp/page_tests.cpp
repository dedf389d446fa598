// The emulator's page server in this process, over real loopback connections: who gets in,
// malformed and excess connections, the live messages, and ending with connections open (run
// under the sanitizers too).
#include "commands/command_feed.h"
#include "commands/handler.h"
#include "page/page_content.h"
#include "page/web_server.h"

// Boost 1.74's Asio uses std::exchange without including <utility> under C++20.
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace emulator {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

class PageServer : public ::testing::Test {
  protected:
    void SetUp() override {
        // Port 0 lets the system pick a free port, so fixtures never compete for a fixed one.
        ASSERT_TRUE(connector_.StartServer("127.0.0.1", 0));
        // The server and the content point at each other; the raw pointer given to content_ stays
        // valid until Stop resets server_.
        server_ = std::make_unique<WebServer>(io_, content_);
        ASSERT_TRUE(server_->Listen(0).ok());
        content_.SetServer(server_.get());
        // Whatever the handler adds to the feed also marks the content changed, which is how
        // commands reach the open pages.
        handler_.SetFeed(&feed_, [this] { content_.Changed(); });
        // The io thread starts only after every link above is set; from here on, io_ handlers run
        // on that thread.
        thread_ = std::thread([this] { io_.run(); });
    }

    void TearDown() override { Stop(); }

    // As the emulator ends: the page's thread stops with connections still open.
    void Stop() {
        // Stop can run twice: once from a test and again from TearDown. The joinable check makes
        // the second call do nothing.
        if (!thread_.joinable()) return;
        // Dropping the guard and then stopping makes run() return even with pending handlers and
        // open connections.
        work_.reset();
        io_.stop();
        thread_.join();
        // The server is destroyed only after the thread has joined, so none of its handlers can
        // run during destruction.
        server_.reset();
        connector_.Shutdown();
    }

    std::string Host() const { return "127.0.0.1:" + std::to_string(server_->Port()); }
    // Where the page lives, as the first visit with the token tells.
    std::string Base() const {
        // The first visit with the token is answered with a redirect; its Location header names
        // the page's place.
        const std::string answer =
            Exchange(Get("/?token=" + server_->Token(), "Host: " + Host() + "\r\n"));
        const auto at = answer.find("\r\nLocation: ");
        if (at == std::string::npos) return "(no location)";
        // 12 is the length of "\r\nLocation: " (2 + 10), so start points at the first character of
        // the value.
        const auto start = at + 12;
        return answer.substr(start, answer.find("\r\n", start) - start);
    }

    std::string Cookie() const {
        // The cookie's name carries the port, for example "orvalith-page-41234=<token>".
        return "orvalith-page-" + std::to_string(server_->Port()) + "=" + server_->Token();
    }

    // Sends `request` and returns all that comes back until the server closes.
    std::string Exchange(const std::string& request) const {
        // This is a separate client context, used synchronously, that never touches the server's
        // io_.
        asio::io_context client;
        tcp::socket socket(client);
        socket.connect(
            {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server_->Port())});
        boost::system::error_code error;
        asio::write(socket, asio::buffer(request), error);
        std::string answer;
        // Errors are ignored: the read stops at EOF or at any error. A server that closes without
        // a word leaves the answer empty.
        asio::read(socket, asio::dynamic_buffer(answer), error);
        return answer;
    }

    static std::string Get(const std::string& target, const std::string& headers) {
        // "Connection: close" makes the server close after its answer, which is what ends
        // Exchange's read.
        return "GET " + target + " HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n";
    }

    // A table of `rows` Float values 0, 1, ..., as an upload would leave it.
    void Table(std::size_t rows) {
        // Begin, AddColumn and End must run in this order on the state. The one column "x" holds
        // 0.0 to rows-1.
        handler_.WithState([rows](EmulatorState& state) {
            std::string warning;
            BeginModify begin;
            begin.rows = static_cast<std::int64_t>(rows);
            ASSERT_TRUE(state.Begin(begin, &warning).ok());
            Column column;
            column.name = "x";
            for (std::size_t i = 0; i < rows; ++i) column.data.floats.push_back(double(i));
            ASSERT_TRUE(state.AddColumn(std::move(column)).ok());
            ASSERT_TRUE(state.End(false).ok());
        });
        // The feed entry and Changed() are what let a page's next "state" message report the new
        // table.
        FeedEntry entry;
        entry.name = "EndModifyTable";
        feed_.Add(std::move(entry));
        content_.Changed();
    }

    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
        asio::make_work_guard(io_)};
    // Members are built in declaration order and destroyed in reverse. content_ refers to io_,
    // handler_, feed_ and connector_, so it must follow them, and server_ must be destroyed before
    // content_.
    CommandHandler handler_{{"orvalith-emulator"}, nullptr};
    CommandFeed feed_;
    orvalith::OrvalithNetworkConnector connector_{""};
    PageContent content_{io_, handler_, feed_, connector_};
    std::unique_ptr<WebServer> server_;
    std::thread thread_;
};

// A page's live connection, as a browser opens it.
class LiveClient {
  public:
    LiveClient(const std::string& host, unsigned port, const std::string& base,
               const std::string& cookie)
        : socket_(client_) {
        beast::get_lowest_layer(socket_).connect(
            {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
        // The decorator makes the handshake look like a browser's: the Origin matches the Host,
        // and the page's cookie is sent.
        socket_.set_option(beast::websocket::stream_base::decorator(
            [host, cookie](beast::websocket::request_type& request) {
                request.set(beast::http::field::origin, "http://" + host);
                request.set(beast::http::field::cookie, cookie);
            }));
        // The live endpoint sits under the page's place, at <base>live.
        socket_.handshake(host, base + "live");
    }

    rapidjson::Document Next() {
        beast::flat_buffer buffer;
        // A message that never comes fails the test instead of holding it up.
        beast::get_lowest_layer(socket_).expires_after(std::chrono::seconds(30));
        socket_.read(buffer);
        rapidjson::Document message;
        // Text that does not parse leaves a document that is not an object, and Until skips it
        // like any other message.
        message.Parse(beast::buffers_to_string(buffer.data()).c_str());
        return message;
    }

    // The next message of `type` (others are skipped), at most `most` messages on.
    rapidjson::Document Until(const std::string& type, int most = 50) {
        // Messages of other types are read and dropped. After `most` of them the test fails rather
        // than reading on.
        for (int i = 0; i < most; ++i) {
            rapidjson::Document message = Next();
            if (message.IsObject() && message.HasMember("type") &&
                message["type"] == type.c_str()) {
                return message;
            }
        }
        ADD_FAILURE() << "no " << type << " message came";
        return rapidjson::Document();
    }

    void Send(const std::string& text) { socket_.write(asio::buffer(text)); }

  private:
    asio::io_context client_;
    // socket_ is built from client_, so client_ must be declared first.
    beast::websocket::stream<beast::tcp_stream> socket_;
};

TEST_F(PageServer, LetsInOnlyTheTokenUnderItsOwnNames) {
    const std::string host = "Host: " + Host() + "\r\n";
    const std::string token = server_->Token();
    const std::string base = Base();
    // rfind with position 0 checks that the base starts with "/page/".
    ASSERT_EQ(base.rfind("/page/", 0), 0u) << base;
    struct Case {
        const char* name;
        std::string request;
        std::string answerStart;  // empty: the connection closes without an answer
    };
    const Case cases[] = {
        {"token", Get("/?token=" + token, host), "HTTP/1.1 303"},
        {"cookie", Get(base, host + "Cookie: " + Cookie() + "\r\n"), "HTTP/1.1 200"},
        {"cookie at another place",
         Get("/page/" + std::string(32, 'a') + "/", host + "Cookie: " + Cookie() + "\r\n"),
         "HTTP/1.1 403"},
        {"the place without the cookie", Get(base, host), "HTTP/1.1 403"},
        {"nothing", Get("/", host), "HTTP/1.1 403"},
        {"wrong token", Get("/?token=" + std::string(32, '0'), host), "HTTP/1.1 403"},
        {"token too short", Get("/?token=" + token.substr(1), host), "HTTP/1.1 403"},
        {"another name",
         Get("/?token=" + token,
             "Host: rebound.example:" + std::to_string(server_->Port()) + "\r\n"),
         "HTTP/1.1 403"},
        {"another site", Get("/?token=" + token, host + "Origin: http://rebound.example\r\n"),
         "HTTP/1.1 403"},
        {"a post", "POST /?token=" + token + " HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\nhi",
         "HTTP/1.1 405"},
        {"outside the page", Get("/etc/passwd?token=" + token, host), "HTTP/1.1 403"},
        {"unknown path", Get(base + "etc/passwd", host + "Cookie: " + Cookie() + "\r\n"),
         "HTTP/1.1 404"},
        {"not http", "\x16\x03\x01 hello\r\n\r\n", ""},
        {"header too large",
         "GET / HTTP/1.1\r\n" + host + "X: " + std::string(10000, 'a') + "\r\n\r\n", ""},
        {"body too large", "GET / HTTP/1.1\r\n" + host + "Content-Length: 1000000\r\n\r\n", ""},
    };
    for (const Case& c : cases) {
        const std::string answer = Exchange(c.request);
        // Only as many characters as answerStart has are compared. An empty answerStart matches
        // anything, hence the check below.
        EXPECT_EQ(answer.substr(0, c.answerStart.size()), c.answerStart)
            << c.name << ": " << answer;
        if (c.answerStart.empty()) {
            EXPECT_EQ(answer, "") << c.name;
        }
        // Only the 303 answer may carry the token or the place, in its Location header. Every
        // other answer must contain neither.
        if (c.answerStart != "HTTP/1.1 303") {
            EXPECT_EQ(answer.find(token), std::string::npos) << c.name;
            EXPECT_EQ(answer.find(base), std::string::npos) << c.name;
        }
    }
}

TEST_F(PageServer, PagesHearOfChangesAndAsk) {
    LiveClient page(Host(), server_->Port(), Base(), Cookie());
    // A new page is sent the state first and then the feed, before any change happens.
    rapidjson::Document state = page.Until("state");
    EXPECT_EQ(state["table"]["rows"].GetUint64(), 0u);
    page.Until("feed");

    Table(1000);
    state = page.Until("state");
    EXPECT_EQ(state["table"]["rows"].GetUint64(), 1000u);
    EXPECT_EQ(state["filter"]["count"].GetUint64(), 1000u);

    // 100 rows are asked for from row 990, but only rows 990 to 999 exist. The answer therefore
    // has 10 rows, and the first cell of the last one is "999.0". The request number comes back
    // unchanged.
    page.Send(R"({"type": "rows", "start": 990, "count": 100, "request": 7})");
    rapidjson::Document rows = page.Until("rows");
    EXPECT_EQ(rows["request"].GetInt64(), 7);
    ASSERT_EQ(rows["cells"].Size(), 10u);
    EXPECT_STREQ(rows["cells"][9][0].GetString(), "999.0");

    // A focus on a selection that does not exist is answered with done and ok false. Text that is
    // not valid JSON gets an error message.
    page.Send(R"({"type": "focus", "selection": "none such", "request": 8})");
    rapidjson::Document done = page.Until("done");
    EXPECT_FALSE(done["ok"].GetBool());
    page.Send("[1, 2");
    EXPECT_FALSE(page.Until("error")["ok"].GetBool());
}

TEST_F(PageServer, EndsWithPagesHalfRequestsAndExcessConnectionsOpen) {
    std::vector<std::unique_ptr<LiveClient>> pages;
    for (int i = 0; i < 3; ++i) {
        pages.push_back(std::make_unique<LiveClient>(Host(), server_->Port(), Base(), Cookie()));
        pages.back()->Until("state");
    }
    // More connections than the server takes, none of them with the token, some with half
    // a request in them: the oldest make room for the newest, the pages stay.
    asio::io_context client;
    std::vector<tcp::socket> held;
    // 80 connections without the token, every second one with half a request line written. The
    // server must drop the oldest to take new ones.
    for (int i = 0; i < 80; ++i) {
        held.emplace_back(client);
        held.back().connect(
            {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server_->Port())});
        if (i % 2 == 0) asio::write(held.back(), asio::buffer(std::string("GET / HTTP/1.1\r\nHo")));
    }
    char byte = 0;
    boost::system::error_code error;
    // EOF on the very first connection shows that the server closed it to make room.
    held.front().read_some(asio::buffer(&byte, 1), error);
    EXPECT_EQ(error, asio::error::eof);
    // A request with the token still gets in while they are held.
    const std::string answer =
        Exchange(Get(Base(), "Host: " + Host() + "\r\nCookie: " + Cookie() + "\r\n"));
    // 12 characters cover "HTTP/1.1 200".
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer.substr(0, 200);
    Table(10);
    // The first page still receives live state after the flood of connections.
    pages.front()->Until("state");
    // Stop runs while pages and held sockets are still open; TearDown's later call then does
    // nothing.
    Stop();
}

}  // namespace
}  // namespace emulator
