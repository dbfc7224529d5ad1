// A client of a server-sent event stream for tests: reads on its own thread and keeps what it
// got, in order.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class SseReader {
public:
    SseReader(const std::string& host, int port, const std::string& path, httplib::Headers headers = {})
        : client_(host, port) {
        client_.set_read_timeout(30);
        thread_ = std::thread([this, path, headers] {
            auto result = client_.Get(
                path, headers,
                [this](const httplib::Response& r) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    status_ = r.status;
                    changed_.notify_all();
                    return r.status == 200;
                },
                [this](const char* data, size_t size) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    buffer_.append(data, size);
                    for (size_t end; (end = buffer_.find("\n\n")) != std::string::npos;) {
                        Parse(buffer_.substr(0, end));
                        buffer_.erase(0, end + 2);
                    }
                    changed_.notify_all();
                    return !stopping_;
                });
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
            changed_.notify_all();
        });
    }
    ~SseReader() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        client_.stop();
        thread_.join();
    }
    bool WaitOpen(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return status_ == 200 || ended_; }) && status_ == 200;
    }
    using EventList = std::vector<std::pair<std::string, std::string>>;  // name, data
    // Waits until the events so far satisfy `done`; its last answer.
    bool WaitUntil(const std::function<bool(const EventList&)>& done, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return done(events_) || ended_; });
        return done(events_);
    }
    // Waits for an event of that name (any since the start); true when it came.
    bool WaitFor(const std::string& name, std::chrono::milliseconds timeout) { return WaitCount(name, 1, timeout); }
    // Waits until n events of that name came; true when they did.
    bool WaitCount(const std::string& name, size_t n, std::chrono::milliseconds timeout) {
        return WaitUntil(
            [&](const EventList& events) {
                size_t c = 0;
                for (auto& e : events) c += e.first == name;
                return c >= n;
            },
            timeout);
    }
    std::vector<std::pair<std::string, std::string>> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    void Parse(const std::string& block) {
        std::string name = "message", data;
        size_t at = 0;
        while (at < block.size()) {
            size_t end = block.find('\n', at);
            std::string line = block.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? block.size() : end + 1;
            if (line.rfind("event: ", 0) == 0) name = line.substr(7);
            if (line.rfind("data: ", 0) == 0) data = line.substr(6);
        }
        if (!data.empty()) events_.emplace_back(name, data);
    }

    httplib::Client client_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string buffer_;
    std::vector<std::pair<std::string, std::string>> events_;
    int status_ = 0;
    bool ended_ = false;
    bool stopping_ = false;
};
