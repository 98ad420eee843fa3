/*
 * Gives tests a real HTTP endpoint, run by one background thread that accepts a connection, reads
 * the request head, sends the configured reply and closes. The test's thread and the server's
 * share the reply, the recorded heads and the stop flag under one mutex. A reply can be replaced
 * at any time and applies to requests whose head is completed afterwards. Destruction interrupts a
 * delayed reply and joins the thread.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nimbel::tray::testing {

// A one-connection-at-a-time HTTP/1.1 server on 127.0.0.1 that answers every
// request with the reply set last, after an optional delay. It records each
// request's head and counts accepted connections.
class LoopbackHttpServer {
public:
    struct Reply {
        int status = 200;
        std::string body;
        std::chrono::milliseconds delay{0};
        bool send_length = true;  // false: the body ends when the connection closes
        std::string location = {};  // a Location header when not empty
    };

    LoopbackHttpServer() {
        // The address leaves the port at zero, so the kernel picks a free one and getsockname
        // reads it back. The thread starts last, once the listener and port it depends on are set.
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~LoopbackHttpServer() {
        {
            // Setting the flag under the mutex keeps a delayed reply from missing the wakeup
            // between its check and its wait. The listener is closed only after the join, because
            // the thread still polls it.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        thread_.join();
        ::close(listener_);
    }

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path = "/api/tray-status") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    void set_reply(Reply reply) {
        std::lock_guard lock(mutex_);
        reply_ = std::move(reply);
    }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    int connections() const { return connections_; }

private:
    void serve() {
        for (;;) {
            pollfd waiting{listener_, POLLIN, 0};
            // The timeout bounds how long an idle server takes to notice the stop flag.
            if (::poll(&waiting, 1, 50) <= 0) {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
                continue;
            }
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            // Counted before anything is read, so a client that connects and sends no full head
            // raises this count but adds no request.
            ++connections_;
            answer(client);
            ::close(client);
        }
    }

    void answer(int client) {
        std::string head;
        char buffer[4096];
        // The whole head is searched after each read, so a terminator split between two reads is
        // still found. A silent client is dropped after five seconds.
        while (head.find("\r\n\r\n") == std::string::npos) {
            pollfd readable{client, POLLIN, 0};
            if (::poll(&readable, 1, 5000) <= 0) return;
            const ssize_t n = ::read(client, buffer, sizeof buffer);
            if (n <= 0) return;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        Reply reply;
        {
            std::unique_lock lock(mutex_);
            // Recorded before the delay, so a test can see the request while its reply is still
            // held back.
            requests_.push_back(head);
            reply = reply_;
            // The wait releases the mutex, so other calls go on during the delay. Stopping makes
            // it return true, and the connection closes unanswered.
            if (cv_.wait_for(lock, reply.delay, [this] { return stopping_; })) return;
        }
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Fixture\r\nConnection: close\r\n";
        if (reply.send_length) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        if (!reply.location.empty()) out += "Location: " + reply.location + "\r\n";
        out += "Content-Type: application/json\r\n\r\n" + reply.body;
        std::size_t sent = 0;
        while (sent < out.size()) {
            // A send may take only part of the data, hence the offset. MSG_NOSIGNAL turns a closed
            // peer into an error return instead of a SIGPIPE that would end the test process.
            const ssize_t n = ::send(client, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;  // the client gave up
            sent += static_cast<std::size_t>(n);
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
    Reply reply_;
    std::vector<std::string> requests_;
    std::atomic<int> connections_{0};
    std::thread thread_;
};

}  // namespace nimbel::tray::testing
