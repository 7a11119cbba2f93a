// A cpp-httplib server on 127.0.0.1 (any free port) for the HTTP layer's
// tests, and the gate its stalled replies wait at.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace http_test {

// A gate that stalled server handlers wait at: opened by the test, or at the
// latest after `limit`, so a stalled reply never outlives its test.
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    // True when the gate is open.
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Register routes on server(), then start(). Stopping opens the gate first.
class LoopbackServer {
public:
    LoopbackServer() {
        server_.set_keep_alive_max_count(100000);
        server_.set_tcp_nodelay(true);
        server_.set_keep_alive_timeout(5);
        server_.set_write_timeout(30);
        server_.set_read_timeout(30);
        // Every request is counted with the client port it came from, so a
        // test can tell how many connections carried them.
        server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            std::lock_guard lock(mutex_);
            ++requests_;
            client_ports_.insert(req.remote_port);
            return httplib::Server::HandlerResponse::Unhandled;
        });
    }
    ~LoopbackServer() { stop(); }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    httplib::Server& server() { return server_; }
    Gate& gate() { return gate_; }

    void start() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void stop() {
        gate_.open();
        if (!thread_.joinable()) return;
        server_.stop();
        thread_.join();
    }

    int port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    int requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::size_t connections() const {
        std::lock_guard lock(mutex_);
        return client_ports_.size();
    }

private:
    httplib::Server server_;
    Gate gate_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    int requests_ = 0;
    std::set<int> client_ports_;
};

}  // namespace http_test
