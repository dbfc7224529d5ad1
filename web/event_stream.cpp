#include "web/event_stream.h"

namespace web {

void EventStream::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
    resetId_ = nextId_;
    changed_.notify_all();
}

uint64_t EventStream::Publish(const std::string& name, const std::string& data) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t id = nextId_++;
    events_.push_back(Event{id, name, data});
    changed_.notify_all();
    return id;
}

bool EventStream::Next(uint64_t after, std::chrono::milliseconds wait, std::vector<Event>* out) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A reader from before the last reset starts the new story from its beginning, and so does
    // one that comes back with an id this stream never gave (it saw an earlier server).
    if (after + 1 < resetId_ || after >= nextId_) after = resetId_ - 1;
    changed_.wait_for(lock, wait, [&] { return closed_ || nextId_ > after + 1; });
    if (closed_) return false;
    for (const Event& e : events_) {
        if (e.id > after) out->push_back(e);
    }
    return true;
}

void EventStream::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

uint64_t EventStream::LastId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return nextId_ - 1;
}

std::string SseText(const Event& event) {
    return "id: " + std::to_string(event.id) + "\nevent: " + event.name + "\ndata: " + event.data + "\n\n";
}

}  // namespace web
