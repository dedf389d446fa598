// The connector over real loopback sockets: exchanges, time-outs, connection ends, protocol
// violations, large payloads and concurrent senders.
#include "orvalith/OrvalithNetworkConnector.h"

#include <gtest/gtest.h>

#ifdef _WIN32
// The connector's header has brought in winsock2.h already.
#include <process.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using orvalith::MessageOrigin;
using orvalith::OrvalithNetworkConnector;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Plays the application: every command's payload is "<reply name>|<body>"; the reply goes
// back under that name. Bodies starting with a keyword change what happens.
class ScriptedServer : public OrvalithNetworkConnector::INetworkCommandHandler {
public:
    explicit ScriptedServer(orvalith::ConnectorOptions options = {}) : connector("", options) {
        connector.StartServer("127.0.0.1", 0);
        connector.RegisterNetworkCommandHandler("JsonNetworkCommand", this);
    }
    ~ScriptedServer() override { connector.Shutdown(); }

    bool HandleCommand(OrvalithNetworkConnector& c, const MessageOrigin& origin, const char*,
                       const char* payload) override {
        const std::string text(payload);
        const auto bar = text.find('|');
        const std::string replyName = text.substr(0, bar);
        const std::string body = bar == std::string::npos ? "" : text.substr(bar + 1);
        received++;
        if (body.rfind("late:", 0) == 0) {
            // Answer after the given number of milliseconds, from another thread.
            const int delay = std::stoi(body.substr(5));
            std::thread([&c, origin, replyName, delay] {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                c.SendReply(origin, replyName, "late");
            }).detach();
        } else if (body == "wrong-name") {
            c.SendReply(origin, replyName + "-other", "wrong");
        } else if (body == "close") {
            c.CloseConnection(origin);
        } else if (body == "silent") {
        } else if (body.rfind("size", 0) == 0) {
            c.SendReply(origin, replyName, std::to_string(text.size()) + ":" + Checksum(text));
        } else {
            c.SendReply(origin, replyName, "echo:" + body);
        }
        return true;
    }

    static std::string Checksum(const std::string& text) {
        std::uint64_t hash = 1469598103934665603ull;
        for (unsigned char ch : text) hash = (hash ^ ch) * 1099511628211ull;
        return std::to_string(hash);
    }

    unsigned Port() const { return static_cast<unsigned>(connector.GetServerPort()); }

    OrvalithNetworkConnector connector;
    std::atomic<int> received{0};
};

// Captures one reply, like the extension's reply handler does.
class Capture : public OrvalithNetworkConnector::INetworkCommandHandler {
public:
    bool HandleCommand(OrvalithNetworkConnector&, const MessageOrigin&, const char*,
                       const char* payload) override {
        std::lock_guard<std::mutex> lock(mutex);
        replies.emplace_back(payload);
        return true;
    }
    std::vector<std::string> Replies() {
        std::lock_guard<std::mutex> lock(mutex);
        return replies;
    }
    std::mutex mutex;
    std::vector<std::string> replies;
};

bool Send(OrvalithNetworkConnector& client, unsigned port, const std::string& replyName,
          const std::string& body, Capture* capture, std::uint32_t timeoutMs = 5000,
          const OrvalithNetworkConnector::InterruptCheck& interrupted = {}) {
    const std::string text = replyName + "|" + body;
    return client.SendCommandSync("127.0.0.1", port, "JsonNetworkCommand", text.data(),
                                  text.size(), capture, capture ? replyName.c_str() : nullptr,
                                  timeoutMs, interrupted);
}

long ProcessId() {
#ifdef _WIN32
    return static_cast<long>(::_getpid());
#else
    return static_cast<long>(::getpid());
#endif
}

// "<prefix><number>". Appended, not added: GCC 12 at -O3 (the Windows build) warns falsely
// about overlapping copies in what it inlines for `"R" + std::to_string(i)`.
std::string Numbered(const char* prefix, long number) {
    std::string name = prefix;
    name += std::to_string(number);
    return name;
}

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(Connector, RoundTrip) {
    ScriptedServer server;
    OrvalithNetworkConnector client("");
    ASSERT_TRUE(client.StartServer("127.0.0.1", 0));
    EXPECT_GT(client.GetServerPort(), 0);
    EXPECT_STREQ(client.GetServerAddress(), "127.0.0.1");
    for (int i = 0; i < 3; ++i) {  // the connection is kept and reused
        Capture capture;
        ASSERT_TRUE(Send(client, server.Port(), Numbered("R", i), "hi", &capture));
        EXPECT_EQ(capture.Replies(), std::vector<std::string>{"echo:hi"});
    }
    // A send without a handler returns once the frame is written.
    EXPECT_TRUE(Send(client, server.Port(), "no-handler", "silent", nullptr));
}

TEST(Connector, LateReplyIsDroppedAndTheNextSendGetsItsOwn) {
    ScriptedServer server;
    OrvalithNetworkConnector client("");
    Capture late;
    const auto start = Clock::now();
    EXPECT_FALSE(Send(client, server.Port(), "L1", "late:300", &late, 100));
    EXPECT_LT(SecondsSince(start), 1.0);
    std::this_thread::sleep_for(400ms);  // the late reply arrives now, for nobody
    EXPECT_TRUE(late.Replies().empty());
    Capture next;
    ASSERT_TRUE(Send(client, server.Port(), "L2", "fresh", &next));
    EXPECT_EQ(next.Replies(), std::vector<std::string>{"echo:fresh"});
}

TEST(Connector, ReplyUnderAnotherNameIsNotTaken) {
    ScriptedServer server;
    OrvalithNetworkConnector client("");
    Capture capture;
    EXPECT_FALSE(Send(client, server.Port(), "W1", "wrong-name", &capture, 200));
    EXPECT_TRUE(capture.Replies().empty());
}

TEST(Connector, SendToAPortWhereNothingListensFailsFast) {
    unsigned freePort;
    {
        ScriptedServer gone;
        freePort = gone.Port();
    }
    OrvalithNetworkConnector client("");
    Capture capture;
    const auto start = Clock::now();
    EXPECT_FALSE(Send(client, freePort, "N1", "hi", &capture, 30000));
    EXPECT_LT(SecondsSince(start), 1.0);
}

TEST(Connector, ConnectionEndingBeforeTheReplyFailsTheSendAtOnce) {
    ScriptedServer server;
    OrvalithNetworkConnector client("");
    Capture capture;
    const auto start = Clock::now();
    EXPECT_FALSE(Send(client, server.Port(), "C1", "close", &capture, 30000));
    EXPECT_LT(SecondsSince(start), 1.0);
    // The next send dials a new connection.
    ASSERT_TRUE(Send(client, server.Port(), "C2", "again", &capture));
}

TEST(Connector, InterruptEndsTheWait) {
    ScriptedServer server;
    OrvalithNetworkConnector client("");
    Capture capture;
    const auto start = Clock::now();
    EXPECT_FALSE(Send(client, server.Port(), "I1", "silent", &capture, 30000,
                      [&] { return SecondsSince(start) > 0.2; }));
    EXPECT_LT(SecondsSince(start), 1.0);
}

class Listener : public OrvalithNetworkConnector::IListener {
public:
    void OnConnectionClosed(const char* address, unsigned port) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            closed.push_back(std::string(address) + ":" + std::to_string(port));
        }
        changed.notify_all();
    }
    std::vector<std::string> WaitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, 5s, [&] { return closed.size() >= count; });
        return closed;
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> closed;
};

TEST(Connector, ConnectionClosedFiresOnceWithTheDialledEndpoint) {
    Listener listener;
    OrvalithNetworkConnector client("");
    client.RegisterNetworkListener(&listener);
    unsigned port;
    {
        ScriptedServer server;
        port = server.Port();
        Capture capture;
        ASSERT_TRUE(Send(client, port, "D1", "hi", &capture));
        // A connection that never opened is not reported.
        EXPECT_FALSE(Send(client, port + 1 == 0 ? 1 : port + 1, "D2", "hi", &capture, 200));
    }  // the server goes away
    const auto closed = listener.WaitFor(1);
    EXPECT_EQ(closed, std::vector<std::string>{"127.0.0.1:" + std::to_string(port)});
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(listener.WaitFor(1).size(), 1u);
    client.UnregisterNetworkListener(&listener);
}

// A raw TCP client for writing arbitrary bytes; blocking, every read bounded by 5 s.
class RawClient {
public:
#ifdef _WIN32
  using Socket = SOCKET;
#else
  using Socket = int;
#endif

  explicit RawClient(unsigned port) {
#ifdef _WIN32
      // Winsock counts its users; the connector has started it already, this keeps the
      // client independent of that.
      WSADATA data;
      started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
#endif
      socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connected_ = ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
#ifdef _WIN32
      const DWORD timeout = 5000;
      ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
                   sizeof timeout);
#else
      timeval timeout{5, 0};
      ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
#endif
  }
  ~RawClient() {
#ifdef _WIN32
      ::closesocket(socket_);
      if (started_) WSACleanup();
#else
      ::close(socket_);
#endif
  }
  bool Connected() const {
      return connected_;
  }
  void Write(const std::string& bytes) {
      std::size_t sent = 0;
      while (sent < bytes.size()) {
          const auto n = Send(bytes.data() + sent, bytes.size() - sent);
          ASSERT_GT(n, 0) << "send failed after " << sent << " bytes";
          sent += static_cast<std::size_t>(n);
      }
  }
  // True when the peer closed the connection (read gives 0 or a reset) within 5 s.
  bool ClosedByPeer() {
      char buffer[256];
      for (;;) {
          const auto n = Receive(buffer, sizeof buffer);
          if (n == 0) return true;
#ifdef _WIN32
          if (n < 0) return WSAGetLastError() == WSAECONNRESET;
#else
          if (n < 0) return errno == ECONNRESET;
#endif
      }
  }
  void ShutdownWrite() {
#ifdef _WIN32
      ::shutdown(socket_, SD_SEND);
#else
      ::shutdown(socket_, SHUT_WR);
#endif
  }
  std::string ReadAll(std::size_t count) {
      std::string bytes(count, '\0');
      std::size_t got = 0;
      while (got < count) {
          const auto n = Receive(bytes.data() + got, count - got);
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
      }
      bytes.resize(got);
      return bytes;
  }

private:
#ifdef _WIN32
  int Send(const char* bytes, std::size_t size) {
      return ::send(socket_, bytes, static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
  }
  int Receive(char* into, std::size_t size) {
      return ::recv(socket_, into, static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
  }
  bool started_ = false;
#else
  // No SIGPIPE when the server has already closed: the test wants to see the close.
  ssize_t Send(const char* bytes, std::size_t size) {
      return ::send(socket_, bytes, size, MSG_NOSIGNAL);
  }
  ssize_t Receive(char* into, std::size_t size) {
      return ::recv(socket_, into, size, 0);
  }
#endif

  Socket socket_;
  bool connected_ = false;
};

std::string Frame(const std::string& name, const std::string& payload, std::uint8_t kind = 0,
                  std::uint8_t version = 1, const char* magic = "ORVN",
                  std::uint64_t claimedLength = UINT64_MAX, int claimedNameLength = -1) {
    std::string bytes(magic, 4);
    bytes += static_cast<char>(version);
    bytes += static_cast<char>(kind);
    const std::uint16_t n = claimedNameLength >= 0 ? static_cast<std::uint16_t>(claimedNameLength)
                                                   : static_cast<std::uint16_t>(name.size());
    bytes += static_cast<char>(n >> 8);
    bytes += static_cast<char>(n & 0xff);
    const std::uint64_t l = claimedLength == UINT64_MAX ? payload.size() : claimedLength;
    for (int i = 7; i >= 0; --i) bytes += static_cast<char>((l >> (8 * i)) & 0xff);
    return bytes + name + payload;
}

std::string Hello() { return Frame("", "", 1); }

struct BadInput {
    const char* what;
    std::string bytes;
};

class ProtocolViolation : public testing::TestWithParam<BadInput> {};

TEST_P(ProtocolViolation, ClosesOnlyThatConnection) {
    orvalith::ConnectorOptions options;
    options.maxPayloadBytes = 1 << 20;
    ScriptedServer server(options);
    OrvalithNetworkConnector good("");
    Capture before;
    ASSERT_TRUE(Send(good, server.Port(), "B1", "before", &before));

    RawClient bad(server.Port());
    ASSERT_TRUE(bad.Connected());
    bad.Write(GetParam().bytes);
    if (std::string(GetParam().what) == "cut in mid-frame") bad.ShutdownWrite();
    EXPECT_TRUE(bad.ClosedByPeer()) << GetParam().what;

    Capture after;
    ASSERT_TRUE(Send(good, server.Port(), "B2", "after", &after)) << GetParam().what;
    EXPECT_EQ(after.Replies(), std::vector<std::string>{"echo:after"});
    EXPECT_EQ(server.received, 2) << "nothing of the bad connection was dispatched";
}

INSTANTIATE_TEST_SUITE_P(
    Connector, ProtocolViolation,
    testing::Values(
        BadInput{"wrong magic", Frame("", "", 1, 1, "ORVX")},
        BadInput{"wrong version", Frame("", "", 1, 2)},
        BadInput{"wrong kind", Frame("", "", 7)},
        BadInput{"message before hello", Frame("JsonNetworkCommand", "R|x")},
        BadInput{"named hello", Frame("x", "", 1)},
        BadInput{"second hello", Hello() + Hello()},
        BadInput{"message without a name", Hello() + Frame("", "R|x")},
        BadInput{"over-long name", Hello() + Frame(std::string(1025, 'n'), "R|x")},
        BadInput{"payload over the limit", Hello() + Frame("JsonNetworkCommand", "", 0, 1, "ORVN",
                                                            (1 << 20) + 1)},
        BadInput{"cut in mid-frame", Hello() + Frame("JsonNetworkCommand", "R|x").substr(0, 20)}),
    [](const testing::TestParamInfo<BadInput>& info) {
        std::string name = info.param.what;
        for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

TEST(Connector, RepliesTravelBackOnTheCarryingConnection) {
    // A peer written from the frame layout alone gets its reply on its own connection.
    ScriptedServer server;
    RawClient raw(server.Port());
    raw.Write(Frame("", "127.0.0.1:1", 1) + Frame("JsonNetworkCommand", "RAW|ping"));
    EXPECT_EQ(raw.ReadAll(16 + 3 + 9), Frame("RAW", "echo:ping"));
}

TEST(Connector, CarriesA200MegabytePayloadIntact) {
    ScriptedServer server;
    OrvalithNetworkConnector client("");
    std::string body(200u << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    body.replace(0, 4, "size");
    const std::string text = "BIG|" + body;
    Capture capture;
    ASSERT_TRUE(client.SendCommandSync("127.0.0.1", server.Port(), "JsonNetworkCommand",
                                       text.data(), text.size(), &capture, "BIG", 60000));
    EXPECT_EQ(capture.Replies(), std::vector<std::string>{std::to_string(text.size()) + ":" +
                                                          ScriptedServer::Checksum(text)});
}

TEST(Connector, PayloadInPiecesArrivesAsOne) {
    // A large middle piece (beyond what one non-blocking write takes) between two small ones,
    // and an empty piece: the peer sees one payload, in order.
    ScriptedServer server;
    OrvalithNetworkConnector client("");
    std::string middle(8u << 20, 'x');
    for (std::size_t i = 0; i < middle.size(); i += 4096) middle[i] = static_cast<char>('a' + i % 26);
    const std::string head = "PARTS|size{\"before\": ";
    const std::string tail = "}";
    for (const auto& parts : {std::array<std::string_view, 3>{head, middle, tail},
                              std::array<std::string_view, 3>{head, {}, middle}}) {
        Capture capture;
        ASSERT_TRUE(client.SendCommandSyncParts("127.0.0.1", server.Port(), "JsonNetworkCommand",
                                                parts, &capture, "PARTS", 60000));
        const std::string whole = std::string(parts[0]) + std::string(parts[1]) +
                                  std::string(parts[2]);
        EXPECT_EQ(capture.Replies(), std::vector<std::string>{std::to_string(whole.size()) + ":" +
                                                              ScriptedServer::Checksum(whole)});
    }
}

TEST(Connector, ConcurrentSendersEachGetTheirOwnReplies) {
    ScriptedServer server;
    OrvalithNetworkConnector client("");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const std::string id = std::to_string(t) + "-" + std::to_string(i);
                Capture capture;
                if (!Send(client, server.Port(), "M" + id, id, &capture) ||
                    capture.Replies() != std::vector<std::string>{"echo:" + id}) {
                    wrong++;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0);
}

TEST(Connector, PersistentHandlersMaySendSynchronously) {
    // A handler that, like a toolbar callback, makes its own exchange before returning.
    ScriptedServer application;
    struct Forwarder : OrvalithNetworkConnector::INetworkCommandHandler {
        unsigned port = 0;
        std::atomic<int> ok{0};
        std::atomic<int> sequence{0};
        bool HandleCommand(OrvalithNetworkConnector& c, const MessageOrigin&, const char*,
                           const char*) override {
            Capture capture;
            if (Send(c, port, Numbered("F", sequence++), "inner", &capture)) ok++;
            return true;
        }
    } forwarder;
    forwarder.port = application.Port();
    OrvalithNetworkConnector client("");
    client.StartServer("127.0.0.1", 0);
    client.RegisterNetworkCommandHandler("Click", &forwarder);
    OrvalithNetworkConnector clicker("");
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(clicker.SendMessage("127.0.0.1", client.GetServerPort(), "Click", "{}"));
    }
    const auto start = Clock::now();
    while (forwarder.ok < 3 && SecondsSince(start) < 5) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(forwarder.ok, 3);
    client.Shutdown();
}

TEST(Connector, WritesItsLogWithoutPayloadsAndWorksWithoutOne) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("connector-log-" + std::to_string(ProcessId()) + ".log");
    std::filesystem::remove(path);
    ScriptedServer server;
    {
        OrvalithNetworkConnector client(path.string());
        client.StartServer("127.0.0.1", 0);
        Capture capture;
        ASSERT_TRUE(Send(client, server.Port(), "G1", "secret-payload-text", &capture));
    }
    std::stringstream content;
    {
        // Closed before the removal below: Windows removes no file that is still open.
        std::ifstream file(path);
        content << file.rdbuf();
    }
    EXPECT_NE(content.str().find("INFO  listening on 127.0.0.1:"), std::string::npos);
    EXPECT_EQ(content.str().find("secret-payload-text"), std::string::npos);
    std::filesystem::remove(path);

    OrvalithNetworkConnector unlogged("/nonexistent-folder/for/sure/raduviroda.log");
    Capture capture;
    EXPECT_TRUE(Send(unlogged, server.Port(), "G2", "x", &capture));
}

std::string ReadFile(const std::filesystem::path& path) {
    std::stringstream content;
    std::ifstream file(path, std::ios::binary);
    content << file.rdbuf();
    return content.str();
}

TEST(Connector, LogIsCappedAndHoldsPrintableTextOnly) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("connector-capped-" + std::to_string(ProcessId()) + ".log");
    auto old = path;
    old += ".1";
    std::filesystem::remove(path);
    std::filesystem::remove(old);
    {
        orvalith::ConnectorOptions options;
        options.maxLogBytes = 4096;
        OrvalithNetworkConnector server(path.string(), options);
        ASSERT_TRUE(server.StartServer("127.0.0.1", 0));
        // Each connection logs a few lines: many more than the cap holds.
        for (int i = 0; i < 150; ++i) {
            RawClient raw(server.GetServerPort());
            raw.Write(Frame("", "", 1));
        }
        // A peer names a message with a line break, a terminal escape and a byte that is no
        // UTF-8; the connector logs that no handler takes it.
        // A reply to a ping after it tells that the connector has dealt with it.
        struct Pong : OrvalithNetworkConnector::INetworkCommandHandler {
            bool HandleCommand(OrvalithNetworkConnector& c, const orvalith::MessageOrigin& origin,
                               const char*, const char*) override {
                return c.SendReply(origin, "pong", "ok");
            }
        } pong;
        server.RegisterNetworkCommandHandler("ping", &pong);
        RawClient evil(server.GetServerPort());
        evil.Write(Frame("", "", 1) +
                   Frame("evil\n2099-01-01T00:00:00.000Z ERROR forged\x1b[2J\xff", "{}") +
                   Frame("ping", "{}"));
        EXPECT_EQ(evil.ReadAll(16 + 4 + 2), Frame("pong", "ok"));
        server.UnregisterNetworkCommandHandler("ping");
    }
    const std::string current = ReadFile(path);
    const std::string previous = ReadFile(old);
    EXPECT_LE(current.size(), 4096u);
    EXPECT_FALSE(previous.empty());
    EXPECT_LE(previous.size(), 4096u);
    const std::string both = previous + current;
    EXPECT_NE(both.find("evil\\x0a2099-01-01T00:00:00.000Z ERROR forged\\x1b[2J\\xff"),
              std::string::npos)
        << both;
    for (char c : both) {
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(c == '\n' || (byte >= 0x20 && byte != 0x7F)) << static_cast<int>(byte);
    }
    std::istringstream lines(both);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line.rfind("20", 0), 0u) << line;  // every line starts with its own stamp
        EXPECT_NE(line.rfind("2099", 0), 0u) << line;
    }
    std::filesystem::remove(path);
    std::filesystem::remove(old);
}

}  // namespace
