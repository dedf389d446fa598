// Fuzz target: a live connector server on 127.0.0.1, fed over real loopback connections. Each
// input is one connection that is half-closed after its bytes; after each, a fresh connection
// must still get its command answered, so a crash, a hang or a dead server is a finding.
#include "orvalith/OrvalithNetworkConnector.h"

#ifdef _WIN32
// The connector's header has brought in winsock2.h already.
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "crypto.h"
#include "fuzz_targets.h"
#include "handshake.h"

namespace fuzz {

namespace {

using orvalith::MessageOrigin;
using orvalith::OrvalithNetworkConnector;
using Clock = std::chrono::steady_clock;

constexpr char kReplyName[] = "JsonNetworkResponse:fuzz";
// Far above a loopback round trip even on a loaded machine; only a stuck server reaches it.
constexpr auto kPatience = std::chrono::seconds(5);

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "live server: %s\n", what);
    std::abort();
}

// Answers every command with its own payload, as the application answers with a reply.
class Echo : public OrvalithNetworkConnector::INetworkCommandHandler {
public:
    bool HandleCommand(OrvalithNetworkConnector& connector, const MessageOrigin& origin,
                       const char*, const char* payload) override {
        ++handled;
        return connector.SendReply(origin, kReplyName, payload);
    }
    std::atomic<std::size_t> handled{0};
};

// The server's secret: a file of this process's own, so that the target needs no user secret.
struct SecretFile {
    std::string key;
    std::filesystem::path path;

    SecretFile() {
        key = orvalith::crypto::RandomBytes(32).value_or(std::string(32, 'k'));
        const auto id = orvalith::crypto::Hex(orvalith::crypto::RandomBytes(8).value_or("fuzz"));
        path = std::filesystem::temp_directory_path() / ("raduviroda-fuzz-secret-" + id);
        std::ofstream(path, std::ios::binary) << orvalith::crypto::Hex(key) << "\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                               std::filesystem::perms::owner_write);
    }
    ~SecretFile() {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
};

struct Server {
    SecretFile secret;
    Echo echo;
    OrvalithNetworkConnector connector{"", Options(secret)};

    Server() {
        if (!connector.StartServer("127.0.0.1", 0)) Fail("cannot listen");
        connector.RegisterNetworkCommandHandler("JsonNetworkCommand", &echo);
    }

    static orvalith::ConnectorOptions Options(const SecretFile& secret) {
        orvalith::ConnectorOptions options;
        options.maxPayloadBytes = 4096;  // inputs stay small; larger announced payloads are refused
        options.handlerThreads = 1;
        options.secretPath = secret.path.string();
        return options;
    }
};

Server& TheServer() {
    static Server server;
    return server;
}

unsigned ServerPort() { return static_cast<unsigned>(TheServer().connector.GetServerPort()); }

// Messages the server handled when an input began that never proved the secret: none may be
// handled for it (checked by the next probe, which the single handler thread runs after).
std::size_t handledBeforeUnproved = SIZE_MAX;

std::string Frame(std::uint8_t kind, const std::string& name, const std::string& payload) {
    const auto header = orvalith::frame::Encode(kind, name.size(), payload.size());
    return std::string(header.begin(), header.end()) + name + payload;
}

// The few socket calls the client makes, with Winsock's names and error codes on Windows.
#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
using Transferred = int;

int LastError() {
    return WSAGetLastError();
}
bool WouldBlock(int error) {
    return error == WSAEWOULDBLOCK || error == WSAEINTR;
}
bool ConnectPending(int error) {
    return error == WSAEWOULDBLOCK;
}
int Poll(pollfd* fd, int timeoutMs) {
    return ::WSAPoll(fd, 1, timeoutMs);
}
void CloseSocket(Socket socket) {
    ::closesocket(socket);
}
void HalfCloseSocket(Socket socket) {
    ::shutdown(socket, SD_SEND);
}
Transferred SendSome(Socket socket, const char* bytes, std::size_t size) {
    return ::send(socket, bytes, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
}
Transferred ReceiveSome(Socket socket, char* into, std::size_t size) {
    return ::recv(socket, into, static_cast<int>(size), 0);
}
std::string ErrorText(int error) {
    return "Winsock error " + std::to_string(error);
}

Socket NonBlockingSocket() {
    // Winsock counts its users; the connector has started it already, this keeps the client
    // independent of that. Never cleaned up: the server lives as long as the process.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) return kNoSocket;
    Socket socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    u_long nonBlocking = 1;
    if (socket != kNoSocket && ::ioctlsocket(socket, FIONBIO, &nonBlocking) != 0) {
        ::closesocket(socket);
        return kNoSocket;
    }
    return socket;
}
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
using Transferred = ssize_t;

int LastError() {
    return errno;
}
bool WouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}
bool ConnectPending(int error) {
    return error == EINPROGRESS;
}
int Poll(pollfd* fd, int timeoutMs) {
    return ::poll(fd, 1, timeoutMs);
}
void CloseSocket(Socket socket) {
    ::close(socket);
}
void HalfCloseSocket(Socket socket) {
    ::shutdown(socket, SHUT_WR);
}
// No SIGPIPE when the server has already closed: that is an outcome the caller checks.
Transferred SendSome(Socket socket, const char* bytes, std::size_t size) {
    return ::send(socket, bytes, size, MSG_NOSIGNAL);
}
Transferred ReceiveSome(Socket socket, char* into, std::size_t size) {
    return ::recv(socket, into, size, 0);
}
std::string ErrorText(int error) {
    return std::strerror(error);
}

Socket NonBlockingSocket() {
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}
#endif

int MillisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// A client connection whose every wait has a deadline. Closed with a reset where it still can
// be, so that fewer of the many short connections linger in TIME_WAIT.
class Client {
public:
    Client(unsigned port, Clock::time_point deadline) {
        fd_ = NonBlockingSocket();
        if (fd_ == kNoSocket) Fail("socket failed");
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                     sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int error = 0;
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            error = LastError();
            if (ConnectPending(error) && Wait(POLLOUT, deadline)) {
                socklen_t size = sizeof error;
                ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size);
            }
        }
        if (error != 0) {
            std::fprintf(stderr, "live server: connect: %s\n", ErrorText(error).c_str());
            Fail("cannot connect to the server");
        }
    }
    ~Client() {
        const linger reset{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset),
                     sizeof reset);
        CloseSocket(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // False when the server stopped taking bytes (it closed the connection) or a wait ran out.
    bool Write(const void* bytes, std::size_t size, Clock::time_point deadline) {
        const auto* at = static_cast<const char*>(bytes);
        while (size > 0) {
            const Transferred sent = SendSome(fd_, at, size);
            if (sent > 0) {
                at += sent;
                size -= static_cast<std::size_t>(sent);
            } else if (sent < 0 && WouldBlock(LastError())) {
                if (!Wait(POLLOUT, deadline)) return false;
            } else {
                return false;
            }
        }
        return true;
    }

    void HalfClose() { HalfCloseSocket(fd_); }

    // Reads up to `count` bytes into `into`; false on a wait that ran out, true otherwise
    // (also when the stream ended or was reset first).
    bool Read(std::string& into, std::size_t count, Clock::time_point deadline) {
        char buffer[4096];
        while (count > 0) {
            const Transferred got = ReceiveSome(fd_, buffer, std::min(count, sizeof buffer));
            if (got > 0) {
                into.append(buffer, static_cast<std::size_t>(got));
                count -= static_cast<std::size_t>(got);
            } else if (got < 0 && WouldBlock(LastError())) {
                if (!Wait(POLLIN, deadline)) return false;
            } else {
                ended_ = true;
                return true;
            }
        }
        return true;
    }

    bool Ended() const { return ended_; }

    // The dialling side of the handshake: the hello, and, after the server's challenge, the
    // proof when `prove` is set. False when the server did not answer as it should.
    bool Handshake(bool prove, Clock::time_point deadline) {
        const std::string helloPayload =
            orvalith::handshake::HelloPayload(orvalith::handshake::NewNonce(), "127.0.0.1:1");
        const std::string hello = Frame(orvalith::frame::kKindHello, "", helloPayload);
        if (!Write(hello.data(), hello.size(), deadline)) return false;
        std::string challenge;
        const std::size_t size = 16 + orvalith::handshake::kNonceHexLength + 1 +
                                 orvalith::handshake::kProofHexLength;
        if (!Read(challenge, size, deadline) || challenge.size() != size) return false;
        const auto nonce = orvalith::handshake::CheckChallenge(TheServer().secret.key, helloPayload,
                                                               std::string_view(challenge).substr(16));
        if (!nonce) Fail("the server's challenge does not prove the secret");
        if (!prove) return true;
        const std::string proof =
            Frame(orvalith::frame::kKindProof, "",
                  orvalith::handshake::DiallerProof(TheServer().secret.key, helloPayload, *nonce));
        return Write(proof.data(), proof.size(), deadline);
    }

private:
    // libFuzzer's time-out alarm (SIGALRM) interrupts waits: those go on, and only the
    // deadline ends them.
    bool Wait(short events, Clock::time_point deadline) {
        for (;;) {
            pollfd fd{fd_, events, 0};
            const int ready = Poll(&fd, MillisecondsUntil(deadline));
            if (ready > 0) return true;
            if (ready == 0 || LastError() != EINTR) return false;
        }
    }

    Socket fd_ = kNoSocket;
    bool ended_ = false;
};

}  // namespace

void FeedLiveServer(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const auto deadline = Clock::now() + kPatience;
    Client client(ServerPort(), deadline);
    const int start = data[0] & 3;
    bool open = true;
    if (start == 1 || start == 2) open = client.Handshake(start == 1, deadline);
    if (start != 1) handledBeforeUnproved = TheServer().echo.handled.load();
    if (open) client.Write(data + 1, size - 1, deadline);
    client.HalfClose();
    // The server ends the connection once it read the end of the stream (or earlier, on a
    // violation); replies may come before that.
    std::string replies;
    if (!client.Read(replies, SIZE_MAX, deadline) || !client.Ended()) {
        Fail("connection still open after the half-close");
    }
}

bool LiveServerAnswers() {
    static unsigned sequence = 0;
    const std::string payload = "{\"probe\":" + std::to_string(++sequence) + "}";
    const std::string request = Frame(orvalith::frame::kKindMessage, "JsonNetworkCommand", payload);
    const std::string expected = Frame(orvalith::frame::kKindMessage, kReplyName, payload);
    const auto deadline = Clock::now() + kPatience;
    Client client(ServerPort(), deadline);
    std::string reply;
    const char* fault = nullptr;
    if (!client.Handshake(true, deadline)) {
        fault = "the handshake failed";
    } else if (!client.Write(request.data(), request.size(), deadline)) {
        fault = "the command could not be written";
    } else if (!client.Read(reply, expected.size(), deadline)) {
        fault = "no reply within the time-out";
    } else if (reply != expected) {
        fault = client.Ended() ? "the connection ended before the reply" : "a wrong reply";
    }
    if (fault == nullptr && handledBeforeUnproved != SIZE_MAX) {
        if (TheServer().echo.handled.load() != handledBeforeUnproved + 1) {
            fault = "a message was handled on a connection that did not prove the secret";
        }
    }
    handledBeforeUnproved = SIZE_MAX;
    if (fault != nullptr) {
        std::fprintf(stderr, "live server: probe %u: %s (%zu bytes came)\n", sequence, fault,
                     reply.size());
    }
    return fault == nullptr;
}

}  // namespace fuzz

#ifdef RADUVIRODA_FUZZER
#include <filesystem>

namespace {
std::size_t OpenDescriptors() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::size_t inputs = 0;
    static std::size_t baseline = 0;
    fuzz::FeedLiveServer(data, size);
    if (!fuzz::LiveServerAnswers()) fuzz::Fail("the server no longer answers a well-formed command");
    // Every connection so far has ended: a growing number of descriptors is a socket leak.
    if (inputs++ % 1024 == 0) {
        const std::size_t open = OpenDescriptors();
        if (baseline == 0) baseline = open;
        if (open > baseline + 64) fuzz::Fail("sockets of ended connections stay open");
    }
    return 0;
}
#endif
