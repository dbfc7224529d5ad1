// Live events for browsers: a log of the events since the last Reset, each numbered, that any
// number of readers follow from where they are (a browser that joins late, or reconnects with
// the last id it saw, gets what it missed, in order).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace web {

struct Event {
    uint64_t id = 0;
    std::string name;  // the SSE event name
    std::string data;  // one line of JSON
};

class EventStream {
public:
    // Starts a new story (a new run): readers get the events from here on. Ids keep counting.
    void Reset();
    // Appends an event and wakes the readers; returns its id.
    uint64_t Publish(const std::string& name, const std::string& data);
    // The events after id `after` that are still kept, waiting up to `wait` for one to come.
    // False once the stream is closed.
    bool Next(uint64_t after, std::chrono::milliseconds wait, std::vector<Event>* out);
    // Wakes every reader for good (the server is stopping).
    void Close();
    uint64_t LastId() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Event> events_;
    uint64_t nextId_ = 1;
    uint64_t resetId_ = 1;  // the first id of the current story
    bool closed_ = false;
};

// One event as SSE text ("id: ..\nevent: ..\ndata: ..\n\n"). Data must be one line.
std::string SseText(const Event& event);

}  // namespace web
