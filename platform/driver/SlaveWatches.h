// The opens of every terminal slave of one event loop, seen through a single inotify instance.
// The kernel gives each user only fs.inotify.max_user_instances instances (128 by default, shared
// with every other program of that user), so an instance per port would stop the plugging of ports
// long before the number a configuration may hold; watches are plentiful. Loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace platform::driver {

class EventLoop;

class SlaveWatches {
public:
    // Told of the opens seen on its slave since the last call, with the watch's id; overflow:
    // events were lost, so the count may be short.
    using Handler = std::function<void(int watch, int opens, bool overflow)>;

    explicit SlaveWatches(EventLoop& loop) : loop_(loop) {}
    ~SlaveWatches();
    SlaveWatches(const SlaveWatches&) = delete;
    SlaveWatches& operator=(const SlaveWatches&) = delete;

    // Creates the instance and watches it on the loop; a Windows error number.
    std::uint32_t Start();
    // Watches the opens of the device; the watch's id, or -1 with the Windows error in error.
    int Add(const std::string& path, Handler handler, std::uint32_t& error);
    // The handler is not called again, even for events already read.
    void Remove(int watch);

private:
    void OnReadable();

    EventLoop& loop_;
    int fd_ = -1;
    std::uint64_t loopWatch_ = 0;
    std::map<int, std::shared_ptr<Handler>> handlers_;
};

}  // namespace platform::driver
