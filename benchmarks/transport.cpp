// Throughput of the connector carrying one large payload, against a plain socket.
//
//   transport_benchmark [megabytes = 200] [repeat = 3]
//
// Both sides run in this process over loopback. For each, best of `repeat`, the time from the
// start of the send until the sender has the receiver's short answer, which the receiver sends
// once it holds the whole payload in memory of its own:
//
//   connector  SendCommandSync of the payload to a second connector's server, whose handler
//              answers under the reply name;
//   plain      a blocking POSIX socket: send() of header, name and payload in a loop; the
//              receiving thread reads the header, allocates the body and reads it whole,
//              then answers with one byte.
//
// Printed: both throughputs and their ratio (connector / plain) next to the goal, at least 0.5.
// Nothing is asserted.

#include "orvalith/OrvalithNetworkConnector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kGoal = 0.5;
constexpr const char* kCommand = "JsonNetworkCommand";

// --- the connector --------------------------------------------------------------------------

// Answers every command under the reply name that the payload starts with (up to the first
// blank), as soon as the whole payload has arrived.
class Answerer : public orvalith::OrvalithNetworkConnector::INetworkCommandHandler {
  public:
    bool HandleCommand(orvalith::OrvalithNetworkConnector& connector,
                       const orvalith::MessageOrigin& origin, const char*,
                       const char* payload) override {
        const char* blank = std::strchr(payload, ' ');
        const std::string replyName(payload, blank ? blank - payload : 0);
        return connector.SendReply(origin, replyName, "{}");
    }
};

class Collector : public orvalith::OrvalithNetworkConnector::INetworkCommandHandler {
  public:
    bool HandleCommand(orvalith::OrvalithNetworkConnector&, const orvalith::MessageOrigin&,
                       const char*, const char*) override {
        return true;
    }
};

double ConnectorSeconds(std::string& payload, int round) {
    static orvalith::OrvalithNetworkConnector receiver("");
    static orvalith::OrvalithNetworkConnector sender("");
    static Answerer answerer;
    static bool started = [] {
        if (!receiver.StartServer("127.0.0.1", 0)) throw std::runtime_error("no server");
        receiver.RegisterNetworkCommandHandler(kCommand, &answerer);
        return true;
    }();
    (void)started;
    // The reply name goes first in the payload; the rest is filler.
    const std::string replyName = "JsonNetworkResponse:bench-" + std::to_string(round);
    std::fill(payload.begin(), payload.end(), 'x');
    std::memcpy(payload.data(), replyName.data(), replyName.size());
    payload[replyName.size()] = ' ';
    Collector collector;
    const auto start = Clock::now();
    const bool ok = sender.SendCommandSync("127.0.0.1", static_cast<unsigned>(receiver.GetServerPort()),
                                           kCommand, payload.data(), payload.size(), &collector,
                                           replyName.c_str(), 600'000);
    const std::chrono::duration<double> took = Clock::now() - start;
    if (!ok) throw std::runtime_error("the connector's send failed");
    return took.count();
}

// --- a plain socket -------------------------------------------------------------------------

bool ReadAll(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::uint64_t BigEndian64(const unsigned char* bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
    return value;
}

double PlainSeconds(const std::string& payload) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("no plain listener");
    }
    std::thread receiver([listener] {
        const int fd = ::accept(listener, nullptr, nullptr);
        unsigned char header[16];
        if (fd >= 0 && ReadAll(fd, reinterpret_cast<char*>(header), sizeof header)) {
            const std::size_t nameLength = (std::size_t{header[6]} << 8) | header[7];
            const std::uint64_t payloadLength = BigEndian64(header + 8);
            std::unique_ptr<char[]> body(new char[nameLength + payloadLength + 1]);
            if (ReadAll(fd, body.get(), nameLength + payloadLength)) WriteAll(fd, "k", 1);
        }
        if (fd >= 0) ::close(fd);
    });
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const auto start = Clock::now();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("no plain connection");
    }
    unsigned char header[16] = {'O', 'R', 'V', 'N', 1, 0, 0, 18};
    for (int i = 0; i < 8; ++i) header[8 + i] = static_cast<unsigned char>(payload.size() >> (56 - 8 * i));
    char answer = 0;
    const bool ok = WriteAll(fd, reinterpret_cast<const char*>(header), sizeof header) &&
                    WriteAll(fd, kCommand, 18) && WriteAll(fd, payload.data(), payload.size()) &&
                    ReadAll(fd, &answer, 1);
    const std::chrono::duration<double> took = Clock::now() - start;
    ::close(fd);
    receiver.join();
    ::close(listener);
    if (!ok) throw std::runtime_error("the plain send failed");
    return took.count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
    const int repeat = argc > 2 ? std::atoi(argv[2]) : 3;
    std::string payload(megabytes << 20, 'x');
    double connector = 1e300;
    double plain = 1e300;
    for (int round = 0; round < repeat; ++round) {  // interleaved: a slow phase hits both
        connector = std::min(connector, ConnectorSeconds(payload, round));
        plain = std::min(plain, PlainSeconds(payload));
    }
    const double mb = static_cast<double>(payload.size()) / (1 << 20);
    const double ratio = plain / connector;
    std::printf("transport benchmark: one payload of %zu MB over loopback, best of %d\n", megabytes,
                repeat);
    std::printf("  connector %8.3f s  %8.0f MB/s\n", connector, mb / connector);
    std::printf("  plain     %8.3f s  %8.0f MB/s\n", plain, mb / plain);
    std::printf("  ratio     %8.2f    (connector / plain throughput) goal >= %.1f: %s\n", ratio, kGoal,
                ratio >= kGoal ? "met" : "MISSED");
    return 0;
}
