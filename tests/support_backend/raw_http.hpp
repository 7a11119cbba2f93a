// A bare HTTP/1.1 client over one loopback TCP connection, for tests that
// must see exactly what a server sends: chunk boundaries, cut replies,
// resets and refused connections.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testkit {

struct RawResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [k, v] : headers) {
            if (k.size() != name.size()) continue;
            bool same = true;
            for (std::size_t i = 0; i < k.size() && same; ++i)
                same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(name[i]));
            if (same) return v;
        }
        return std::nullopt;
    }
};

class RawConnection {
public:
    enum class End { Open, Eof, Reset, Timeout };

    explicit RawConnection(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            connect_errno_ = errno;
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    int connect_errno() const { return connect_errno_; }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // One request in the usual form; `extra` holds whole header lines.
    bool request(std::string_view method, std::string_view target, std::string_view body = {},
                 std::string_view extra = {}) {
        std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        req += extra;
        if (!body.empty() || method == "POST" || method == "PUT")
            req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        req += "\r\n";
        req += body;
        return send(req);
    }

    // Waits up to `timeout` for more bytes and appends them to the buffer.
    End fill(std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return End::Timeout;
        char buf[65536];
        const auto n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
            buffer_.append(buf, static_cast<std::size_t>(n));
            return End::Open;
        }
        return n == 0 ? End::Eof : (errno == ECONNRESET ? End::Reset : End::Eof);
    }

    // Reads until the peer closes or resets (or `timeout` passes quietly).
    End drain(std::chrono::milliseconds timeout) {
        while (true) {
            const auto e = fill(timeout);
            if (e != End::Open) return e;
        }
    }

    // The next response's status line and headers; none when they do not
    // arrive within `timeout` or the connection ends first.
    std::optional<RawResponse> read_head(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (fill(timeout) != End::Open) return std::nullopt;
        RawResponse r;
        std::string_view head(buffer_.data(), end);
        auto eol = head.find("\r\n");
        const auto status_line = head.substr(0, eol);
        r.status = std::stoi(std::string(status_line.substr(9, 3)));
        while (eol != std::string_view::npos) {
            head.remove_prefix(eol + 2);
            eol = head.find("\r\n");
            const auto line = head.substr(0, eol);
            const auto colon = line.find(':');
            auto value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
        buffer_.erase(0, end + 4);
        return r;
    }

    // A whole response with its Content-Length body (none for a HEAD request).
    std::optional<RawResponse> read_response(bool head_request = false,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto r = read_head(timeout);
        if (!r) return r;
        const auto cl = r->header("Content-Length");
        const std::size_t length = (head_request || r->status == 100 || !cl) ? 0 : std::stoul(*cl);
        while (buffer_.size() < length)
            if (fill(timeout) != End::Open) return std::nullopt;
        r->body = buffer_.substr(0, length);
        buffer_.erase(0, length);
        return r;
    }

    // The next chunk of a chunked body: its data ("" for the last chunk), or
    // none when it does not arrive in time.
    std::optional<std::string> read_chunk(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::size_t eol;
        while ((eol = buffer_.find("\r\n")) == std::string::npos)
            if (fill(timeout) != End::Open) return std::nullopt;
        const auto size = std::stoul(buffer_.substr(0, eol), nullptr, 16);
        while (buffer_.size() < eol + 2 + size + 2)
            if (fill(timeout) != End::Open) return std::nullopt;
        auto data = buffer_.substr(eol + 2, size);
        buffer_.erase(0, eol + 2 + size + 2);
        return data;
    }

    // Bytes received but not yet taken by a read_* call.
    const std::string& buffered() const { return buffer_; }
    std::string take_buffered() { return std::exchange(buffer_, {}); }

private:
    int fd_ = -1;
    int connect_errno_ = 0;
    std::string buffer_;
};

}  // namespace testkit
