// The connector over real loopback sockets: exchanges, time-outs, connection ends, protocol
// violations, the handshake and what it keeps out, limits, large payloads and concurrent
// senders.
#include "orvalith/OrvalithNetworkConnector.h"

#include <gtest/gtest.h>

#ifdef _WIN32
// The connector's header has brought in winsock2.h already.
#include <aclapi.h>
#include <process.h>
#include <sddl.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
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
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Boost 1.74's Asio uses std::exchange without including <utility> itself.
#include <utility>

#include <boost/asio.hpp>

#include "crypto.h"
#include "handshake.h"
#include "log.h"
#include "secret.h"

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
        } else if (body.rfind("bytes:", 0) == 0) {
            // A reply of that many bytes, a NUL among them.
            std::string reply(std::stoul(body.substr(6)), '\0');
            for (std::size_t i = 0; i < reply.size(); ++i)
                reply[i] = static_cast<char>('a' + i % 26);
            if (reply.size() > 3) reply[reply.size() / 3] = '\0';
            c.SendReply(origin, replyName, std::move(reply));
        } else if (body == "callback-first") {
            // A message for a persistent handler of the client, then the reply, on one
            // connection: whoever reads the reply reads the callback too.
            c.SendReply(origin, "Callback", "cb");
            c.SendReply(origin, replyName, "echo:" + body);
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
          const OrvalithNetworkConnector::InterruptCheck& interrupted = {},
          orvalith::SendStatus* status = nullptr) {
    const std::string text = replyName + "|" + body;
    return client.SendCommandSync("127.0.0.1", port, "JsonNetworkCommand", text.data(), text.size(),
                                  capture, capture ? replyName.c_str() : nullptr, timeoutMs,
                                  interrupted, status);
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
        // Small frames go out at once, as the connector's own do.
        const int one = 1;
        ::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                     sizeof one);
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
    // False when the peer no longer takes bytes.
    bool TryWrite(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const auto n = Send(bytes.data() + sent, bytes.size() - sent);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The dialling side of the handshake with `key`: hello, the server's challenge, our proof.
    // True when the server proved it knows `key`; the proof is written then.
    bool Handshake(const std::string& key) {
        SendHello(
            orvalith::handshake::HelloPayload(orvalith::handshake::NewNonce(), "127.0.0.1:1"));
        return FinishHandshake(key);
    }
    // The hello alone, with a ticket made with `key`.
    void SendHelloWithTicket(const std::string& key) {
        SendHello(
            orvalith::handshake::HelloPayload(key, orvalith::handshake::NewNonce(), "127.0.0.1:1"));
    }
    void SendHello(const std::string& hello) {
        hello_ = hello;
        Write(FrameOf(1, "", hello));
    }
    // The server's answer to the hello: true when it sent a challenge (kept for the proof).
    bool ReadChallenge() {
        challenge_ = ReadAll(16 + 129);
        return challenge_.size() == 16 + 129;
    }
    // The rest of the handshake after SendHello (and ReadChallenge).
    bool FinishHandshake(const std::string& key) {
        const std::string& hello = hello_;
        if (challenge_.empty()) ReadChallenge();
        const std::string challenge = std::exchange(challenge_, std::string());
        if (challenge.size() != 16 + 129) return false;
        const auto nonce =
            orvalith::handshake::CheckChallenge(key, hello, std::string_view(challenge).substr(16));
        if (!nonce) return false;
        Write(FrameOf(3, "", orvalith::handshake::DiallerProof(key, hello, *nonce)));
        return true;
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

    static std::string FrameOf(std::uint8_t kind, const std::string& name,
                               const std::string& payload);

    Socket socket_;
    bool connected_ = false;
    std::string hello_;
    std::string challenge_;
};

std::string Frame(const std::string& name, const std::string& payload, std::uint8_t kind = 0,
                  std::uint8_t version = 2, const char* magic = "ORVN",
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

std::string RawClient::FrameOf(std::uint8_t kind, const std::string& name,
                               const std::string& payload) {
    return Frame(name, payload, kind);
}

// The key every connector of this process uses unless told otherwise: the user's.
const std::string& UserKey() {
    static const std::string key = [] {
        std::string error;
        auto loaded = orvalith::secret::LoadSecret("", &error);
        EXPECT_TRUE(loaded.has_value()) << error;
        return loaded.value_or(std::string());
    }();
    return key;
}

std::string Hello() {
    return Frame("", orvalith::handshake::HelloPayload(std::string(64, 'a'), ""), 1);
}

struct BadInput {
    const char* what;
    bool authenticated;  // the bytes follow a whole handshake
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
    if (GetParam().authenticated) {
        ASSERT_TRUE(bad.Handshake(UserKey()));
    }
    bad.Write(GetParam().bytes);
    if (std::string(GetParam().what) == "cut in mid-frame") bad.ShutdownWrite();
    EXPECT_TRUE(bad.ClosedByPeer()) << GetParam().what;

    Capture after;
    ASSERT_TRUE(Send(good, server.Port(), "B2", "after", &after)) << GetParam().what;
    EXPECT_EQ(after.Replies(), std::vector<std::string>{"echo:after"});
    EXPECT_EQ(server.received, 2) << "nothing of the bad connection was dispatched";
}

const std::string kCommandFrame = Frame("JsonNetworkCommand", "R|x");

INSTANTIATE_TEST_SUITE_P(
    Connector, ProtocolViolation,
    testing::Values(
        // Before or in the handshake: nothing is dispatched, nothing answered.
        BadInput{"wrong magic", false, Frame("", "", 1, 2, "ORVX")},
        BadInput{"version 1", false, Frame("", "127.0.0.1:1", 1, 1) + kCommandFrame},
        BadInput{"wrong kind", false, Frame("", "", 7)},
        BadInput{"message before hello", false, kCommandFrame},
        BadInput{"named hello", false, Frame("x", "", 1)},
        BadInput{"hello without a nonce", false, Frame("", "127.0.0.1:1", 1)},
        BadInput{"hello over the handshake limit", false, Frame("", std::string(600, 'a'), 1)},
        BadInput{"message instead of the proof", false, Hello() + kCommandFrame},
        BadInput{"wrong proof", false,
                 Hello() + Frame("", std::string(64, 'e'), 3) + kCommandFrame},
        BadInput{"second hello", false, Hello() + Hello()},
        // After it.
        BadInput{"hello after the handshake", true, Hello()},
        BadInput{"message without a name", true, Frame("", "R|x")},
        BadInput{"over-long name", true, Frame(std::string(1025, 'n'), "R|x")},
        BadInput{"payload over the limit", true,
                 Frame("JsonNetworkCommand", "", 0, 2, "ORVN", (1 << 20) + 1)},
        BadInput{"cut in mid-frame", true, kCommandFrame.substr(0, 20)}),
    [](const testing::TestParamInfo<BadInput>& info) {
        std::string name = info.param.what;
        for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

TEST(Connector, RepliesTravelBackOnTheCarryingConnection) {
    // A peer written from the frame layout alone gets its reply on its own connection.
    ScriptedServer server;
    RawClient raw(server.Port());
    ASSERT_TRUE(raw.Handshake(UserKey()));
    raw.Write(Frame("JsonNetworkCommand", "RAW|ping"));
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
    for (std::size_t i = 0; i < middle.size(); i += 4096)
        middle[i] = static_cast<char>('a' + i % 26);
    const std::string head = "PARTS|size{\"before\": ";
    const std::string tail = "}";
    for (const auto& parts : {std::array<std::string_view, 3>{head, middle, tail},
                              std::array<std::string_view, 3>{head, {}, middle}}) {
        Capture capture;
        ASSERT_TRUE(client.SendCommandSyncParts("127.0.0.1", server.Port(), "JsonNetworkCommand",
                                                parts, &capture, "PARTS", 60000));
        const std::string whole =
            std::string(parts[0]) + std::string(parts[1]) + std::string(parts[2]);
        EXPECT_EQ(capture.Replies(), std::vector<std::string>{std::to_string(whole.size()) + ":" +
                                                              ScriptedServer::Checksum(whole)});
    }
}

// Takes a reply's payload in pieces into two small buffers that a thread of its own empties,
// as the extension's table reader does: when both are full the connection must wait for it.
class PieceTaker : public OrvalithNetworkConnector::IPayloadPieces {
  public:
    // `holdFirst`: the consumer starts that late, so that a reply larger than the two buffers
    // must wait for it whatever the pace of the connection's reads.
    explicit PieceTaker(std::size_t bufferSize, std::chrono::milliseconds holdFirst = 0ms)
        : buffers_{std::string(bufferSize, ' '), std::string(bufferSize, ' ')} {
        consumer_ = std::thread([this, holdFirst] {
            std::this_thread::sleep_for(holdFirst);
            Consume();
        });
    }
    ~PieceTaker() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
        consumer_.join();
    }

    bool HandleCommand(OrvalithNetworkConnector&, const MessageOrigin&, const char*,
                       const char* payload) override {
        std::lock_guard<std::mutex> lock(mutex_);
        whole_ += payload;
        ++wholeCalls_;
        return true;
    }
    char* PieceBuffer(std::size_t& capacity, const std::function<void()>& resume) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (filled_[next_] != 0) {
            resume_ = resume;
            ++pauses_;
            return nullptr;
        }
        capacity = buffers_[next_].size();
        return buffers_[next_].data();
    }
    void PieceRead(std::size_t count, bool last) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            filled_[next_] = count;
            next_ ^= 1;
            complete_ = last;
        }
        changed_.notify_all();
    }
    void PayloadCut() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++cuts_;
    }

    // Waits for the consumer to have taken every piece handed to it.
    std::string Received() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return filled_[0] == 0 && filled_[1] == 0; });
        return received_;
    }
    int pauses() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pauses_;
    }
    int cuts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return cuts_;
    }
    bool complete() {
        std::lock_guard<std::mutex> lock(mutex_);
        return complete_;
    }
    int wholeCalls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return wholeCalls_;
    }

  private:
    void Consume() {
        std::size_t at = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return ended_ || filled_[at] != 0; });
            if (filled_[at] == 0) return;
            received_.append(buffers_[at].data(), filled_[at]);
            filled_[at] = 0;
            at ^= 1;
            auto resume = std::move(resume_);
            resume_ = nullptr;
            lock.unlock();
            changed_.notify_all();
            if (resume) resume();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::string buffers_[2];
    std::size_t filled_[2] = {0, 0};
    std::size_t next_ = 0;
    std::function<void()> resume_;
    std::string received_;
    std::string whole_;
    int wholeCalls_ = 0;
    int pauses_ = 0;
    int cuts_ = 0;
    bool complete_ = false;
    bool ended_ = false;
    std::thread consumer_;
};

TEST(Connector, AReplyHandlerMayTakeThePayloadInPiecesAtItsOwnPace) {
    ScriptedServer server;
    OrvalithNetworkConnector client("");
    for (std::size_t size : {std::size_t{1}, std::size_t{5000}, std::size_t{3} << 20}) {
        // Buffers far smaller than the reply, and a consumer that starts late: the connection
        // must wait for it, and carry every byte in order, the NUL as SUB.
        PieceTaker taker(4093, size > 100000 ? 200ms : 0ms);
        const std::string text = "PIECES|bytes:" + std::to_string(size);
        ASSERT_TRUE(client.SendCommandSync("127.0.0.1", server.Port(), "JsonNetworkCommand",
                                           text.data(), text.size(), &taker, "PIECES", 20000))
            << size;
        std::string expected(size, ' ');
        for (std::size_t i = 0; i < size; ++i) expected[i] = static_cast<char>('a' + i % 26);
        if (size > 3) expected[size / 3] = '\x1a';
        EXPECT_EQ(taker.Received(), expected) << size;
        EXPECT_TRUE(taker.complete());
        EXPECT_EQ(taker.cuts(), 0);
        EXPECT_EQ(taker.wholeCalls(), 0);
        if (size > 100000) {
            EXPECT_GT(taker.pauses(), 0);
        }
    }
    // The connection goes on carrying ordinary replies after the pieces.
    Capture capture;
    ASSERT_TRUE(Send(client, server.Port(), "AFTER", "still here", &capture));
    EXPECT_EQ(capture.Replies(), std::vector<std::string>{"echo:still here"});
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

// Records the threads a handler ran on.
class ThreadRecorder : public OrvalithNetworkConnector::INetworkCommandHandler {
  public:
    bool HandleCommand(OrvalithNetworkConnector&, const MessageOrigin&, const char*,
                       const char*) override {
        std::lock_guard<std::mutex> lock(mutex);
        threads.push_back(std::this_thread::get_id());
        return true;
    }
    std::vector<std::thread::id> Threads() {
        std::lock_guard<std::mutex> lock(mutex);
        return threads;
    }
    std::mutex mutex;
    std::vector<std::thread::id> threads;
};

TEST(Connector, CallbacksThatComeWithAReplyRunOnHandlerThreadsNotTheCallers) {
    // A waiting caller may read its connection itself; a persistent handler it comes across
    // must still run on a handler thread, where it may wait for replies of its own.
    ScriptedServer server;
    OrvalithNetworkConnector client("");
    ThreadRecorder callback;
    client.RegisterNetworkCommandHandler("Callback", &callback);
    constexpr int kSends = 20;
    for (int i = 0; i < kSends; ++i) {
        Capture capture;
        ASSERT_TRUE(Send(client, server.Port(), Numbered("K", i), "callback-first", &capture));
        EXPECT_EQ(capture.Replies(), std::vector<std::string>{"echo:callback-first"});
    }
    const auto start = Clock::now();
    while (callback.Threads().size() < kSends && SecondsSince(start) < 5) {
        std::this_thread::sleep_for(10ms);
    }
    const auto threads = callback.Threads();
    EXPECT_EQ(threads.size(), static_cast<std::size_t>(kSends));
    EXPECT_EQ(std::count(threads.begin(), threads.end(), std::this_thread::get_id()), 0);
}

TEST(Connector, ShutdownEndsASendThatWaitsForItsReply) {
    ScriptedServer server;
    OrvalithNetworkConnector client("");
    std::atomic<bool> returned{false};
    bool sent = true;
    orvalith::SendStatus status;
    std::thread sender([&] {
        Capture capture;
        sent = Send(client, server.Port(), "S1", "silent", &capture, 30000, {}, &status);
        returned = true;
    });
    const auto start = Clock::now();
    while (server.received < 1 && SecondsSince(start) < 5) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(server.received, 1);
    client.Shutdown();
    while (!returned && SecondsSince(start) < 5) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(returned);
    sender.join();
    EXPECT_FALSE(sent);
    EXPECT_TRUE(status.failure == orvalith::SendFailure::Stopped ||
                status.failure == orvalith::SendFailure::ConnectionLost)
        << status.detail;
}

// The accepting side of the handshake on a plain blocking socket, so that a test decides how
// the bytes of each frame reach the connector.
class RawServer {
  public:
    RawServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {}
    unsigned Port() const { return acceptor_.local_endpoint().port(); }
    // Accepts a connection and answers its handshake with the user's key; true when the
    // dialler proved it knows it.
    bool AcceptAndHandshake() {
        acceptor_.accept(socket_);
        socket_.set_option(boost::asio::ip::tcp::no_delay(true));
        const std::string hello = ReadFrame().second;
        const std::string nonce = orvalith::handshake::NewNonce();
        Write(Frame("", orvalith::handshake::ChallengePayload(UserKey(), hello, nonce), 2));
        const std::string proof = ReadFrame().second;
        return orvalith::handshake::CheckProof(UserKey(), hello, nonce, proof);
    }
    // The next frame's name and payload.
    std::pair<std::string, std::string> ReadFrame() {
        unsigned char header[16];
        boost::asio::read(socket_, boost::asio::buffer(header));
        const std::size_t nameLength = (std::size_t{header[6]} << 8) | header[7];
        std::uint64_t payloadLength = 0;
        for (int i = 8; i < 16; ++i) payloadLength = (payloadLength << 8) | header[i];
        std::string body(nameLength + payloadLength, '\0');
        boost::asio::read(socket_, boost::asio::buffer(body));
        return {body.substr(0, nameLength), body.substr(nameLength)};
    }
    void Write(const std::string& bytes) {
        boost::asio::write(socket_, boost::asio::buffer(bytes));
    }

  private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::ip::tcp::socket socket_{io_};
};

TEST(Connector, ReadingChangesHandsInMidFrameAndBetweenSends) {
    // A reply whose pieces are a few of the wait's 50 ms slices apart: the waiting caller and
    // the I/O threads take turns at one frame. Between sends, the I/O threads read again.
    RawServer server;
    OrvalithNetworkConnector client("");
    ThreadRecorder callback;
    client.RegisterNetworkCommandHandler("Callback", &callback);
    Capture capture;
    bool sent = false;
    std::thread sender([&] { sent = Send(client, server.Port(), "P1", "x", &capture); });
    ASSERT_TRUE(server.AcceptAndHandshake());
    EXPECT_EQ(server.ReadFrame().second, "P1|x");
    const std::string reply = Frame("P1", "a reply in three pieces");
    // Paced, not synchronised: each pause lets a slice of the wait end in mid-frame.
    server.Write(reply.substr(0, 9));  // part of the header
    std::this_thread::sleep_for(70ms);
    server.Write(reply.substr(9, 12));  // the rest of the header, the name, a little payload
    std::this_thread::sleep_for(70ms);
    server.Write(reply.substr(21));
    sender.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(capture.Replies(), std::vector<std::string>{"a reply in three pieces"});

    // Nobody waits now: a callback is read and handled all the same.
    server.Write(Frame("Callback", "{}"));
    const auto start = Clock::now();
    while (callback.Threads().empty() && SecondsSince(start) < 5) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(callback.Threads().size(), 1u);

    // And the next send reads its reply as the first did.
    Capture second;
    std::thread next([&] { sent = Send(client, server.Port(), "P2", "y", &second); });
    EXPECT_EQ(server.ReadFrame().second, "P2|y");
    server.Write(Frame("P2", "whole"));
    next.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(second.Replies(), std::vector<std::string>{"whole"});
}

TEST(Connector, AReplyInPiecesGivenUpMidwayEndsAtOnceAndTheConnectionCarriesOn) {
    // Ctrl-C while a large reply arrives and its peer pauses: the wait ends without waiting
    // for the rest or for the stall limit, the handler hears the payload is cut and gets no
    // more, and the rest of the reply is read and dropped on the same connection.
    RawServer server;
    orvalith::ConnectorOptions options;
    options.stallTimeoutMs = 60000;
    OrvalithNetworkConnector client("", options);
    PieceTaker taker(4093);
    std::atomic<bool> stop{false};
    std::atomic<bool> sent{true};
    double waited = 0;
    std::thread sender([&] {
        const std::string text = "BIG|x";
        sent =
            client.SendCommandSync("127.0.0.1", server.Port(), "JsonNetworkCommand", text.data(),
                                   text.size(), &taker, "BIG", 60000, [&] { return stop.load(); });
    });
    ASSERT_TRUE(server.AcceptAndHandshake());
    EXPECT_EQ(server.ReadFrame().second, "BIG|x");
    const std::string reply = Frame("BIG", std::string(std::size_t{3} << 20, 'r'));
    const std::size_t first = 16 + 3 + (std::size_t{1} << 20);
    server.Write(reply.substr(0, first));
    const auto start = Clock::now();
    while (taker.Received().size() < (std::size_t{1} << 20) && SecondsSince(start) < 10) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(taker.Received().size(), std::size_t{1} << 20);
    const auto pressed = Clock::now();
    stop = true;
    sender.join();
    waited = SecondsSince(pressed);
    EXPECT_FALSE(sent);
    EXPECT_LT(waited, 5.0);
    EXPECT_EQ(taker.cuts(), 1);
    EXPECT_FALSE(taker.complete());

    server.Write(reply.substr(first));
    Capture capture;
    std::thread next([&] { sent = Send(client, server.Port(), "AFTER", "y", &capture); });
    EXPECT_EQ(server.ReadFrame().second, "AFTER|y");  // the same connection: no new dial
    server.Write(Frame("AFTER", "still here"));
    next.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(capture.Replies(), std::vector<std::string>{"still here"});
    EXPECT_EQ(taker.Received().size(), std::size_t{1} << 20) << "nothing after the cut";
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
        options.maxLogBytes = 1024;
        OrvalithNetworkConnector server(path.string(), options);
        ASSERT_TRUE(server.StartServer("127.0.0.1", 0));
        // Each connection logs a few lines (the first ones of each kind in full, then counts
        // once a second): more than the cap holds.
        for (int i = 0; i < 150; ++i) {
            RawClient raw(server.GetServerPort());
            raw.Write(Hello());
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
        ASSERT_TRUE(evil.Handshake(UserKey()));
        evil.Write(Frame("evil\n2099-01-01T00:00:00.000Z ERROR forged\x1b[2J\xff", "{}") +
                   Frame("ping", "{}"));
        EXPECT_EQ(evil.ReadAll(16 + 4 + 2), Frame("pong", "ok"));
        server.UnregisterNetworkCommandHandler("ping");
    }
    const std::string current = ReadFile(path);
    const std::string previous = ReadFile(old);
    EXPECT_LE(current.size(), 1024u);
    EXPECT_FALSE(previous.empty());
    EXPECT_LE(previous.size(), 1024u);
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

namespace {

// --- the handshake's parts -------------------------------------------------------------------

TEST(Handshake, DigestsMatchPublishedTestVectors) {
    using orvalith::crypto::Hex;
    using orvalith::crypto::HmacSha256;
    EXPECT_EQ(Hex(orvalith::crypto::Sha256("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Hex(orvalith::crypto::Sha256(std::string(1000000, 'a'))),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // RFC 4231, cases 1, 2 and 6 (a key longer than the block).
    EXPECT_EQ(Hex(HmacSha256(std::string(20, '\x0b'), "Hi There")),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(Hex(HmacSha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(Hex(HmacSha256(std::string(131, '\xaa'),
                             "Test Using Larger Than Block-Size Key - Hash Key First")),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(Handshake, ProofsHoldOnlyForTheirOwnSecretRoleAndNonces) {
    namespace hs = orvalith::handshake;
    const std::string secret(32, 's');
    const std::string hello = hs::HelloPayload(hs::NewNonce(), "127.0.0.1:5");
    const std::string nonce = hs::NewNonce();
    ASSERT_EQ(nonce.size(), 64u);
    EXPECT_NE(nonce, hs::NewNonce());
    const std::string challenge = hs::ChallengePayload(secret, hello, nonce);
    EXPECT_EQ(hs::CheckChallenge(secret, hello, challenge), nonce);
    EXPECT_FALSE(hs::CheckChallenge(std::string(32, 't'), hello, challenge));
    EXPECT_FALSE(hs::CheckChallenge(secret, hs::HelloPayload(hs::NewNonce(), ""), challenge));
    const std::string proof = hs::DiallerProof(secret, hello, nonce);
    EXPECT_TRUE(hs::CheckProof(secret, hello, nonce, proof));
    EXPECT_FALSE(hs::CheckProof(secret, hello, hs::NewNonce(), proof));
    // The acceptor's proof is no dialler's proof: a challenge cannot be reflected.
    EXPECT_FALSE(hs::CheckProof(secret, hello, nonce, hs::AcceptorProof(secret, hello, nonce)));
    for (const char* bad : {"", "abc 127.0.0.1:1",
                            "0123456789abcdef0123456789abcdef"
                            "0123456789abcdef0123456789ABCDEF ",
                            "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
                            " with blank"}) {
        EXPECT_FALSE(hs::ParseHello(bad)) << bad;
    }
}

// A secret file of the test's own; removed at the end.
class SecretFile {
  public:
    explicit SecretFile(const std::string& text, const char* name = "secret") {
        folder_ = std::filesystem::temp_directory_path() /
                  Numbered("connector-secret-", ProcessId() * 100 + counter_++);
        std::filesystem::create_directories(folder_);
        path_ = folder_ / name;
        std::ofstream(path_, std::ios::binary) << text;
        std::filesystem::permissions(
            path_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    ~SecretFile() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    std::string Path() const { return path_.string(); }

  private:
    static inline int counter_ = 0;
    std::filesystem::path folder_;
    std::filesystem::path path_;
};

const std::string kOtherSecret(64, '7');

orvalith::ConnectorOptions WithSecret(const SecretFile& file) {
    orvalith::ConnectorOptions options;
    options.secretPath = file.Path();
    return options;
}

TEST(Handshake, PeersWithoutTheSameSecretExchangeNothing) {
    SecretFile other(kOtherSecret + "\n");
    struct Case {
        const char* what;
        bool serverHasOther;
        bool clientHasOther;
    };
    for (const Case c : {Case{"client does not know it", false, true},
                         Case{"server does not know it", true, false}}) {
        SCOPED_TRACE(c.what);
        ScriptedServer server(c.serverHasOther ? WithSecret(other) : orvalith::ConnectorOptions{});
        OrvalithNetworkConnector client(
            "", c.clientHasOther ? WithSecret(other) : orvalith::ConnectorOptions{});
        Capture capture;
        orvalith::SendStatus status;
        const auto start = Clock::now();
        EXPECT_FALSE(Send(client, server.Port(), "H1", "hi", &capture, 30000, {}, &status));
        EXPECT_LT(SecondsSince(start), 2.0) << "a failed handshake fails the send at once";
        EXPECT_EQ(server.received, 0);
        EXPECT_TRUE(capture.Replies().empty());
        // The caller learns that it was the handshake, and which file this side used.
        EXPECT_EQ(status.failure, orvalith::SendFailure::Authentication) << status.detail;
        EXPECT_NE(status.detail.find("during the handshake"), std::string::npos) << status.detail;
        std::string error;
        EXPECT_EQ(status.secretPath,
                  c.clientHasOther ? other.Path() : orvalith::secret::SecretPath("", &error));
    }
    // The same secret in another file is the same secret.
    SecretFile copy(UserKey().empty() ? "" : orvalith::crypto::Hex(UserKey()));
    ScriptedServer server(WithSecret(copy));
    OrvalithNetworkConnector client("");
    Capture capture;
    EXPECT_TRUE(Send(client, server.Port(), "H2", "hi", &capture));
}

TEST(Handshake, ASendSaysWhyItFailed) {
    using orvalith::SendFailure;
    orvalith::SendStatus status;
    {
        // No secret this side may use: nothing is dialled, and the reason names the file.
        SecretFile readable(kOtherSecret);
        std::filesystem::remove(readable.Path());
        ScriptedServer server;
        OrvalithNetworkConnector client("", WithSecret(readable));
        EXPECT_FALSE(Send(client, server.Port(), "S1", "hi", nullptr, 5000, {}, &status));
        EXPECT_EQ(status.failure, SendFailure::NoSecret);
        EXPECT_NE(status.detail.find(readable.Path()), std::string::npos) << status.detail;
        EXPECT_EQ(status.secretPath, readable.Path());
    }
    OrvalithNetworkConnector client("");
    unsigned closedPort;
    {
        ScriptedServer gone;
        closedPort = gone.Port();
    }
    EXPECT_FALSE(Send(client, closedPort, "S2", "hi", nullptr, 5000, {}, &status));
    EXPECT_EQ(status.failure, SendFailure::Unreachable) << status.detail;

    ScriptedServer server;
    Capture capture;
    EXPECT_FALSE(Send(client, server.Port(), "S3", "silent", &capture, 200, {}, &status));
    EXPECT_EQ(status.failure, SendFailure::TimedOut) << status.detail;
    EXPECT_FALSE(Send(client, server.Port(), "S4", "close", &capture, 5000, {}, &status));
    EXPECT_EQ(status.failure, SendFailure::ConnectionLost) << status.detail;
    EXPECT_FALSE(Send(
        client, server.Port(), "S5", "silent", &capture, 5000, [] { return true; }, &status));
    EXPECT_EQ(status.failure, SendFailure::Interrupted) << status.detail;
    EXPECT_TRUE(Send(client, server.Port(), "S6", "hi", &capture, 5000, {}, &status));
    EXPECT_EQ(status.failure, SendFailure::None);
}

TEST(Handshake, SecretFilesAreCheckedBeforeUse) {
    std::string error;
    {
        SecretFile shortKey("abcd\n");
        EXPECT_FALSE(orvalith::secret::LoadSecret(shortKey.Path(), &error));
        EXPECT_NE(error.find("at least 32 bytes"), std::string::npos) << error;
    }
    {
        SecretFile notHex(std::string(64, 'z'));
        EXPECT_FALSE(orvalith::secret::LoadSecret(notHex.Path(), &error));
    }
    EXPECT_FALSE(orvalith::secret::LoadSecret("/no/such/folder/secret", &error));
    EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
#ifndef _WIN32
    SecretFile readable(kOtherSecret);
    ::chmod(readable.Path().c_str(), 0640);
    EXPECT_FALSE(orvalith::secret::LoadSecret(readable.Path(), &error));
    EXPECT_NE(error.find("chmod 600"), std::string::npos) << error;
    ::chmod(readable.Path().c_str(), 0600);
    EXPECT_TRUE(orvalith::secret::LoadSecret(readable.Path(), &error)) << error;
    // The user's own file, as created on first use: mode 0600 in a folder of mode 0700.
    ASSERT_FALSE(UserKey().empty());
    const std::string path = orvalith::secret::SecretPath("", &error);
    struct stat file {
    }, folder{};
    ASSERT_EQ(::stat(path.c_str(), &file), 0) << path;
    ASSERT_EQ(::stat(path.substr(0, path.rfind('/')).c_str(), &folder), 0);
    if (std::getenv(orvalith::secret::kFileVariable) == nullptr) {
        EXPECT_EQ(file.st_mode & 0777, 0600u);
        EXPECT_EQ(folder.st_mode & 0777, 0700u);
    }
#endif
}

#ifdef _WIN32
void SetAccessList(const std::string& path, const std::wstring& sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                     &descriptor, nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    PACL list = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted));
    EXPECT_EQ(SetNamedSecurityInfoW(std::filesystem::path(path).wstring().data(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, list, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    LocalFree(descriptor);
}

// A file written the plain way gets what its folder passes on (under Wine: reading for
// everyone); a user's own secret file is made with an access list that names the user alone.
void WriteOnlyMine(const std::string& path, const std::string& text) {
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    const BOOL known = GetTokenInformation(token, TokenUser, user.data(), size, &size);
    CloseHandle(token);
    ASSERT_TRUE(known);
    LPWSTR sid = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid));
    const std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
    LocalFree(sid);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                     &descriptor, nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    std::filesystem::remove(std::filesystem::path(path));
    const HANDLE file = CreateFileW(std::filesystem::path(path).wstring().c_str(), GENERIC_WRITE, 0,
                                    &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    LocalFree(descriptor);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
    CloseHandle(file);
}
#endif

// What `raduviroda doctor` and `raduviroda secret --rotate` are told about a secret file.
TEST(Handshake, SecretFilesAreLookedAtAndRenewed) {
    using orvalith::secret::Finding;
    const std::string key = orvalith::crypto::Hex(std::string(32, 'k'));
    {
        SecretFile usable(key + "\n");
#ifdef _WIN32
        WriteOnlyMine(usable.Path(), key + "\n");
#endif
        const auto seen = orvalith::secret::InspectSecret(usable.Path());
        EXPECT_EQ(seen.finding, Finding::Usable) << seen.problem;
        EXPECT_EQ(seen.keyBytes, 32u);
        EXPECT_EQ(seen.namedBy, "the caller");
        EXPECT_TRUE(seen.problem.empty()) << seen.problem;
    }
    {
        SecretFile shortKey("abcd\n");
        const auto seen = orvalith::secret::InspectSecret(shortKey.Path());
        EXPECT_EQ(seen.finding, Finding::NotAKey);
        EXPECT_NE(seen.problem.find("at least 32 bytes"), std::string::npos) << seen.problem;
    }
    const auto missing = orvalith::secret::InspectSecret("/no/such/folder/secret");
    EXPECT_EQ(missing.finding, Finding::Missing);
    EXPECT_NE(missing.problem.find("does not exist"), std::string::npos) << missing.problem;
    {
        SecretFile folder("");
        const std::string inside = folder.Path() + "-folder";
        std::filesystem::create_directory(inside);
        EXPECT_EQ(orvalith::secret::InspectSecret(inside).finding, Finding::NotRegular);
        std::filesystem::remove(inside);
    }

    // Renewing replaces a file that others could read with one that only its user can.
    SecretFile open(key);
#ifdef _WIN32
    SetAccessList(open.Path(), L"D:P(A;;FA;;;WD)");  // everyone
#else
    ::chmod(open.Path().c_str(), 0644);
#endif
    const auto before = orvalith::secret::InspectSecret(open.Path());
    EXPECT_EQ(before.finding, Finding::OpenToOthers) << before.problem;
    std::string error;
    EXPECT_EQ(orvalith::secret::RenewSecret(open.Path(), &error), open.Path()) << error;
    const auto after = orvalith::secret::InspectSecret(open.Path());
    EXPECT_EQ(after.finding, Finding::Usable) << after.problem;
    const auto renewed = orvalith::secret::LoadSecret(open.Path(), &error);
    ASSERT_TRUE(renewed.has_value()) << error;
    EXPECT_NE(orvalith::crypto::Hex(*renewed), key);
#ifndef _WIN32
    struct stat facts {};
    ASSERT_EQ(::stat(open.Path().c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 0777, 0600u);
#endif
    const auto files = std::distance(
        std::filesystem::directory_iterator(std::filesystem::path(open.Path()).parent_path()),
        std::filesystem::directory_iterator());
    EXPECT_EQ(files, 1) << "the new key's temporary file is gone";

    // A named file goes where it was named: no folders are made for it.
    EXPECT_TRUE(orvalith::secret::RenewSecret("/no/such/folder/secret", &error).empty());
    EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists("/no/such/folder"));
}

// --- what the handshake and the binding keep out ---------------------------------------------

// A peer of the same user that knows reply names: it sends them on a connection of its own.
TEST(Binding, ARepliesNameFromAnotherConnectionIsNotTaken) {
    ScriptedServer server;
    OrvalithNetworkConnector client("");
    ASSERT_TRUE(client.StartServer("127.0.0.1", 0));
    std::atomic<bool> stop{false};
    std::thread forger([&] {
        while (!stop) {
            RawClient raw(static_cast<unsigned>(client.GetServerPort()));
            if (!raw.Handshake(UserKey())) break;
            for (int i = 0; i < 20; ++i) raw.Write(Frame("F1", "forged"));
        }
    });
    Capture capture;
    EXPECT_TRUE(Send(client, server.Port(), "F1", "late:300", &capture, 5000));
    stop = true;
    forger.join();
    EXPECT_EQ(capture.Replies(), std::vector<std::string>{"late"});
}

TEST(Binding, ACallbackBoundToAServerComesFromThatServerOnly) {
    // The handlers outlive the connectors that call them.
    Capture clicks;
    struct Clicker : OrvalithNetworkConnector::INetworkCommandHandler {
        bool HandleCommand(OrvalithNetworkConnector& c, const MessageOrigin& origin, const char*,
                           const char*) override {
            return c.SendReply(origin, "click", "real");
        }
    } clicker;
    ScriptedServer server;
    OrvalithNetworkConnector client("");
    ASSERT_TRUE(client.StartServer("127.0.0.1", 0));
    ASSERT_TRUE(
        client.RegisterNetworkCommandHandlerFrom("click", &clicks, "127.0.0.1", server.Port()));
    // From elsewhere: dropped.
    RawClient raw(static_cast<unsigned>(client.GetServerPort()));
    ASSERT_TRUE(raw.Handshake(UserKey()));
    raw.Write(Frame("click", "forged"));
    // From the server, on the connection the client dialled: taken. (The scripted server sends
    // "click" back as the reply name when asked to.)
    Capture reply;
    ASSERT_TRUE(Send(client, server.Port(), "R1", "hi", &reply));
    server.connector.RegisterNetworkCommandHandler("JsonNetworkCommand", &clicker);
    ASSERT_TRUE(Send(client, server.Port(), "unused", "x", nullptr));
    const auto deadline = Clock::now() + 5s;
    while (clicks.Replies().empty() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);  // a forged click would have come long before
    EXPECT_EQ(clicks.Replies(), std::vector<std::string>{"real"});
}

// --- limits ----------------------------------------------------------------------------------

TEST(Limits, SilentAndStalledConnectionsAreClosed) {
    orvalith::ConnectorOptions options;
    options.handshakeTimeoutMs = 200;
    options.stallTimeoutMs = 200;
    ScriptedServer server(options);
    {
        RawClient silent(server.Port());  // never says hello
        const auto start = Clock::now();
        EXPECT_TRUE(silent.ClosedByPeer());
        EXPECT_LT(SecondsSince(start), 2.0);
    }
    {
        RawClient stalled(server.Port());
        ASSERT_TRUE(stalled.Handshake(UserKey()));
        // A frame that announces a gigabyte, sends a few bytes of it and no more.
        stalled.Write(Frame("JsonNetworkCommand", "", 0, 2, "ORVN", 1u << 30) + "R|x");
        const auto start = Clock::now();
        EXPECT_TRUE(stalled.ClosedByPeer());
        EXPECT_LT(SecondsSince(start), 2.0);
    }
    {
        // Idle between frames is no stall.
        RawClient idle(server.Port());
        ASSERT_TRUE(idle.Handshake(UserKey()));
        std::this_thread::sleep_for(500ms);
        idle.Write(Frame("JsonNetworkCommand", "I|still here"));
        EXPECT_EQ(idle.ReadAll(16 + 1 + 15), Frame("I", "echo:still here"));
    }
}

TEST(Limits, APeerThatDoesNotReadIsDisconnected) {
    // The handler outlives the connector that calls it.
    struct Big : OrvalithNetworkConnector::INetworkCommandHandler {
        bool HandleCommand(OrvalithNetworkConnector& c, const MessageOrigin& origin, const char*,
                           const char*) override {
            return c.SendReply(origin, "big", std::string(100000, 'b'));
        }
    } big;
    const auto log =
        std::filesystem::temp_directory_path() / Numbered("connector-unread-", ProcessId());
    std::filesystem::remove(log);
    orvalith::ConnectorOptions options;
    options.maxQueuedBytes = 1 << 20;
    {
        OrvalithNetworkConnector server(log.string(), options);
        ASSERT_TRUE(server.StartServer("127.0.0.1", 0));
        server.RegisterNetworkCommandHandler("JsonNetworkCommand", &big);
        RawClient reader(static_cast<unsigned>(server.GetServerPort()));
        ASSERT_TRUE(reader.Handshake(UserKey()));
        // 1,000 replies of 100 kB, none read: far more than the socket buffers and the limit hold.
        const std::string command = Frame("JsonNetworkCommand", "{}");
        for (int i = 0; i < 1000 && reader.TryWrite(command); ++i) {
        }
        // Reading (to find the end behind the replies already sent) starts once the server has
        // given up on this peer: a reader that kept pace with the replies would rightly never
        // be cut off, as happened now and then under ThreadSanitizer.
        const auto deadline = Clock::now() + 10s;
        while (ReadFile(log).find("the peer does not read") == std::string::npos &&
               Clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(reader.ClosedByPeer());
    }
    std::filesystem::remove(log);
}

TEST(Limits, MessagesBeyondTheHandlersQueueAreDroppedWithALogLine) {
    const auto log =
        std::filesystem::temp_directory_path() / Numbered("connector-queue-", ProcessId());
    std::filesystem::remove(log);
    orvalith::ConnectorOptions options;
    options.maxPendingMessages = 3;
    options.handlerThreads = 1;
    struct Blocked : OrvalithNetworkConnector::INetworkCommandHandler {
        bool HandleCommand(OrvalithNetworkConnector&, const MessageOrigin&, const char*,
                           const char*) override {
            std::unique_lock<std::mutex> lock(mutex);
            ++handled;
            changed.wait(lock, [&] { return released; });
            return true;
        }
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
        int handled = 0;
    } clicks;
    {
        OrvalithNetworkConnector server(log.string(), options);
        ASSERT_TRUE(server.StartServer("127.0.0.1", 0));
        server.RegisterNetworkCommandHandler("click", &clicks);
        RawClient clicker(static_cast<unsigned>(server.GetServerPort()));
        ASSERT_TRUE(clicker.Handshake(UserKey()));
        for (int i = 0; i < 10; ++i) clicker.Write(Frame("click", "{}"));
        const auto deadline = Clock::now() + 5s;
        std::size_t dropped = 0;
        while (dropped < 7 && Clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            const std::string text = ReadFile(log);
            dropped = 0;
            for (auto at = text.find("wait for their handlers"); at != std::string::npos;
                 at = text.find("wait for their handlers", at + 1)) {
                ++dropped;
            }
        }
        EXPECT_EQ(dropped, 7u);
        {
            std::lock_guard<std::mutex> lock(clicks.mutex);
            clicks.released = true;
        }
        clicks.changed.notify_all();
    }  // the connector's threads are joined: every taken click has run
    EXPECT_EQ(clicks.handled, 3);
    std::filesystem::remove(log);
}

// Sends "<name>|<body>" over a raw authenticated client and reads the echo back.
bool Echoes(RawClient& client, const std::string& name) {
    client.Write(Frame("JsonNetworkCommand", name + "|x"));
    return client.ReadAll(16 + name.size() + 6) == Frame(name, "echo:x");
}

TEST(Limits, ConnectionsWithoutTheSecretMakeRoomForNewerOnes) {
    orvalith::ConnectorOptions options;
    options.maxUnauthenticatedConnections = 4;
    options.maxConnections = 8;
    ScriptedServer server(options);

    // A hello whose ticket shows the secret is never pushed out by bare connections.
    RawClient ticketed(server.Port());
    ticketed.SendHelloWithTicket(UserKey());
    ASSERT_TRUE(ticketed.ReadChallenge());  // the server has read the hello
    // Bare connections, more than the bound: the oldest go first, in order, at once.
    std::vector<std::unique_ptr<RawClient>> bare;
    for (int i = 0; i < 12; ++i) bare.push_back(std::make_unique<RawClient>(server.Port()));
    const auto start = Clock::now();
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(bare[i]->ClosedByPeer()) << i;
    EXPECT_LT(SecondsSince(start), 2.0) << "closed before the handshake's time ran out";

    // With the bound held by bare connections, a client of the user still gets its reply.
    OrvalithNetworkConnector client("");
    Capture capture;
    ASSERT_TRUE(Send(client, server.Port(), "R1", "in", &capture, 1000));
    EXPECT_EQ(capture.Replies(), std::vector<std::string>{"echo:in"});
    // The connection with the ticket survived them all and finishes its handshake now.
    ASSERT_TRUE(ticketed.FinishHandshake(UserKey()));
    EXPECT_TRUE(Echoes(ticketed, "T1"));

    // A ticket made without the secret ends the connection at once.
    RawClient forged(server.Port());
    forged.SendHelloWithTicket(std::string(32, 'k'));
    EXPECT_TRUE(forged.ClosedByPeer());
}

TEST(Limits, AuthenticatedConnectionsBeyondTheBoundAreRefused) {
    orvalith::ConnectorOptions options;
    options.maxUnauthenticatedConnections = 2;
    options.maxConnections = 3;
    ScriptedServer server(options);
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<RawClient>(server.Port()));
        ASSERT_TRUE(held.back()->Handshake(UserKey()));
        ASSERT_TRUE(Echoes(*held.back(), Numbered("H", i)));  // counted as authenticated now
    }
    RawClient refused(server.Port());
    EXPECT_TRUE(refused.ClosedByPeer());
    for (auto& client : held) EXPECT_TRUE(Echoes(*client, "again")) << "others keep working";

    // One leaves: room for one more, as soon as the server has seen it go.
    held.pop_back();
    const auto deadline = Clock::now() + 5s;
    bool admitted = false;
    while (!admitted && Clock::now() < deadline) {
        RawClient next(server.Port());
        admitted = next.Handshake(UserKey()) && Echoes(next, "N");
        if (!admitted) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(admitted);
}

TEST(Log, AFloodOfOneKindIsCountedAndSummarisedOnceASecond) {
    const auto path =
        std::filesystem::temp_directory_path() / Numbered("connector-flood-", ProcessId());
    std::filesystem::remove(path);
    const auto start = Clock::now();
    std::uint64_t events = 0;
    {
        orvalith::Log log(path.string(), 4u << 20);
        log.Info("before the flood");
        // Over two seconds: the first second writes its first lines in full, every later one
        // only its count, since the kind is flooding.
        while (Clock::now() - start < 2500ms) {
            for (int i = 0; i < 1000; ++i, ++events) {
                log.Repeated(orvalith::Log::Level::Warn, "dropped # messages named click: busy",
                             Numbered("dropped click ", static_cast<long>(events)));
            }
            log.Flush();
        }
        log.Info("after the flood");
    }
    const std::string text = ReadFile(path);
    std::filesystem::remove(path);
    EXPECT_LT(text.size(), 8192u) << events << " events";
    EXPECT_NE(text.find("INFO  before the flood\n"), std::string::npos);
    EXPECT_NE(text.find("INFO  after the flood\n"), std::string::npos);
    std::size_t full = 0;
    std::size_t summaries = 0;
    std::uint64_t counted = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("WARN  dropped click ") != std::string::npos) ++full;
        const auto at = line.find("WARN  dropped ");
        const auto end = line.find(" messages named click: busy in the last 1 s");
        if (at != std::string::npos && end != std::string::npos) {
            ++summaries;
            std::string digits = line.substr(at + 14, end - at - 14);
            digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
            counted += std::stoull(digits);
        }
    }
    EXPECT_EQ(full, orvalith::Log::kBurst);
    EXPECT_GE(summaries, 2u);
    EXPECT_LE(summaries, 4u);
    EXPECT_EQ(full + counted, events) << "every event written or counted";
    EXPECT_EQ(orvalith::Log::Grouped(31402), "31,402");
    EXPECT_EQ(orvalith::Log::Grouped(999), "999");
    EXPECT_EQ(orvalith::Log::Grouped(1000000), "1,000,000");
}

TEST(Log, NamesAPeerChoosesAreSubjectsAndKindsBeyondTheCapAreCountedAsOne) {
    const auto path =
        std::filesystem::temp_directory_path() / Numbered("connector-kinds-", ProcessId());
    std::filesystem::remove(path);
    {
        orvalith::Log log(path.string(), 4u << 20);
        // 1,000 names, each dropped 20 times: one kind, whatever the names (the first ten in
        // full, the rest counted under the first name counted).
        for (int round = 0; round < 20; ++round) {
            for (int name = 0; name < 1000; ++name) {
                log.Repeated(orvalith::Log::Level::Warn, "dropped # messages named @: no handler",
                             "no handler for " + Numbered("n", name), Numbered("n", name));
            }
        }
        // Kinds of their own, far more than are followed one by one.
        for (int kind = 0; kind < 1000; ++kind) {
            for (int i = 0; i < 20; ++i) {
                log.Repeated(orvalith::Log::Level::Info, Numbered("# events of kind ", kind),
                             Numbered("event of kind ", kind));
            }
        }
    }
    const std::string text = ReadFile(path);
    std::filesystem::remove(path);
    EXPECT_NE(text.find("WARN  dropped 19,990 messages named n10 and other names: no handler in "
                        "the last 1 s\n"),
              std::string::npos)
        << text.substr(0, 2000);
    // The kinds followed one by one, and the one that stands for all further kinds, write
    // their first lines in full; the summary of the one second holds a few of them and one
    // line for all the rest.
    const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    EXPECT_LE(lines, (orvalith::Log::kMaxKinds + 1) * orvalith::Log::kBurst +
                         orvalith::Log::kMaxSummaries + 1);
    EXPECT_NE(text.find("other kinds in the last 1 s"), std::string::npos) << text.size();
}

}  // namespace
