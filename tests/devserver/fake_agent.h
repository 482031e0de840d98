// A tiny agent for the development server's tests: one gateway connection to 127.0.0.1, plain or TLS
// (without checking the server's certificate), built from the message codec. Every read waits at most
// kReadLimit, so a test never hangs on a silent server. Not safe for concurrent use.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "gateway/bufio.h"
#include "gateway/protocol.h"

namespace ozmo::testsupport {

inline constexpr std::chrono::seconds kReadLimit{15};

class FakeAgent : public gateway::ByteSource {
 public:
  FakeAgent(std::string vpc_id, std::string ip) : vpc_id_(std::move(vpc_id)), ip_(std::move(ip)) {}
  ~FakeAgent() override { Close(); }
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  // Connects to 127.0.0.1:port; false when that fails (TLS handshake included).
  bool Dial(uint16_t port, bool tls = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    timeval tv{static_cast<time_t>(kReadLimit.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return false;
    if (tls) {
      ctx_ = SSL_CTX_new(TLS_client_method());
      ssl_ = SSL_new(ctx_);
      SSL_set_fd(ssl_, fd_);
      if (SSL_connect(ssl_) != 1) return false;
    }
    reader_ = std::make_unique<gateway::BufferedReader>(this);
    return true;
  }

  void Close() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    fd_ = -1;
  }

  // A message of this agent: its identity in the header, pool slot 1.
  gateway::ZgwMessage Message(uint8_t type, const std::string& handler, std::string body,
                              uint32_t version = gateway::kVersionPlain) {
    gateway::ZgwMessage m;
    m.SetReqId(++req_id_);
    m.SetMessageType(type);
    m.SetMessageDirection(gateway::kDirectionRequest);
    m.SetClientIp(gateway::IpToNumber(ip_));
    m.SetClientVpcId(vpc_id_);
    m.SetServerName(type == gateway::kMessageTypeHeartbeat ? "HBGATEWAY" : "ozmo");
    m.SetTimeoutMs(3000);
    m.SetClientProcessFlag("OZMO_AGENT");
    m.SetConnectionId(1);
    m.SetHandlerName(handler);
    m.SetOuterReqId(type == gateway::kMessageTypeHeartbeat ? "noReqIdForHB"
                                                           : "outer-" + std::to_string(req_id_));
    m.SetVersion(version);
    m.SetBody(std::move(body));
    return m;
  }

  bool Send(const gateway::ZgwMessage& m) {
    auto encoded = m.Encode();
    return encoded.ok && SendRaw(encoded.bytes);
  }

  bool SendRaw(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ssl_ != nullptr
                            ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done))
                            : ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // The next message, or nothing after kReadLimit, the end of the stream or a decode error.
  std::optional<gateway::ZgwMessage> Receive() {
    gateway::ZgwMessage m;
    if (!reader_ || !m.Decode(*reader_)) return std::nullopt;
    return m;
  }

  // Sends a call with a request document and gives the server's reply.
  std::optional<gateway::ZgwMessage> Call(const std::string& handler, const nlohmann::json& request,
                                          uint32_t version = gateway::kVersionPlain) {
    return CallRaw(handler, request.dump(), version);
  }
  std::optional<gateway::ZgwMessage> CallRaw(const std::string& handler, std::string body,
                                             uint32_t version = gateway::kVersionPlain) {
    if (!Send(Message(gateway::kMessageTypeCall, handler, std::move(body), version))) return std::nullopt;
    return Receive();
  }

  // The reply body of a call as JSON (null when there is no reply or it is not JSON).
  nlohmann::json CallJson(const std::string& handler, const nlohmann::json& request,
                          uint32_t version = gateway::kVersionPlain) {
    auto reply = Call(handler, request, version);
    if (!reply) return nullptr;
    return nlohmann::json::parse(reply->Body(), nullptr, false);
  }

  // Ends this side's writing; the server then reads the end of the stream.
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // True when the server closed the connection: the next read finds the end of the stream (not a
  // time-out).
  bool ClosedByPeer() {
    char c;
    if (ssl_ != nullptr) {
      const int got = SSL_read(ssl_, &c, 1);
      const int err = SSL_get_error(ssl_, got);
      return got <= 0 && (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno != EAGAIN));
    }
    const ssize_t got = ::recv(fd_, &c, 1, 0);
    return got == 0 || (got < 0 && errno == ECONNRESET);
  }

  tools::Result<size_t> Read(char* buf, size_t n) override {
    const ssize_t got = ssl_ != nullptr ? SSL_read(ssl_, buf, static_cast<int>(n)) : ::recv(fd_, buf, n, 0);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) return tools::Fail(tools::ErrorKind::kEndOfData, gateway::kEof);
    return tools::Fail("read failed or timed out");
  }

  const std::string& vpc_id() const { return vpc_id_; }
  const std::string& ip() const { return ip_; }

 private:
  const std::string vpc_id_;
  const std::string ip_;
  uint64_t req_id_ = 0;
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::unique_ptr<gateway::BufferedReader> reader_;
};

// A connect request as the agent sends it.
inline nlohmann::json ConnectRequest(const std::string& vpc_id, const std::string& ip) {
  return {{"headers",
           {{"FR", "C"}, {"pid", "42"}, {"type", "OZMO_AGENT"}, {"v", "1.5.0"}, {"uid", ""}, {"zdv", ""}}},
          {"params",
           {{"vpcId", vpc_id},
            {"ip", ip},
            {"pid", "42"},
            {"type", "OZMO_AGENT"},
            {"instanceId", "box"},
            {"namespace", ""},
            {"deviceId", "box"},
            {"deviceType", "0"},
            {"uptime", "up 1 day"},
            {"startupMode", "0"},
            {"v", "1.5.0"},
            {"agentMode", "host"},
            {"cpuNum", "4"},
            {"cpuModel", "cpu"},
            {"memSize", "1024"},
            {"osVersion", "Debian"},
            {"gpu", "[]"},
            {"disk", "[]"}}}};
}

}  // namespace ozmo::testsupport
