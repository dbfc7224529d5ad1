// A FIFO nobody writes to, as an image file's stand-in, and a bound on a call that must not
// wait on it: a blocking open or read of it would wait for a writer for ever.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace support {

// Makes a FIFO at path (mode 600); false when it cannot be made.
inline bool MakeFifo(const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

// Runs call on a thread; true when it returned within limit. A call still waiting then is set
// free by a writer opening and closing the FIFO (again, until it returns), and the answer is false.
inline bool EndsWithin(std::chrono::milliseconds limit, const std::string& fifo, const std::function<void()>& call) {
    std::promise<void> ended;
    std::future<void> done = ended.get_future();
    std::thread worker([&] {
        call();
        ended.set_value();
    });
    bool inTime = done.wait_for(limit) == std::future_status::ready;
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
    }
    worker.join();
    return inTime;
}

}  // namespace support
