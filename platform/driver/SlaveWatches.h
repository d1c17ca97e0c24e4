// The opens and closes of every terminal slave of one event loop, seen through a single inotify
// instance. The kernel gives each user only fs.inotify.max_user_instances instances (128 by
// default, shared with every other program of that user), so an instance per port would stop the
// plugging of ports long before the number a configuration may hold; watches are plentiful. One
// instance also keeps the order: the events of all slaves of a loop come one by one as the
// programs made them, so a close on one slave and an open on another are told in the order they
// happened. Loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace platform::driver {

class EventLoop;

enum class SlaveEvent {
    Opened,
    Closed,
    // Events were lost: the counts of every slave may be off.
    Overflow,
};

class SlaveWatches {
public:
    using Handler = std::function<void(SlaveEvent event)>;

    explicit SlaveWatches(EventLoop& loop) : loop_(loop) {}
    ~SlaveWatches();
    SlaveWatches(const SlaveWatches&) = delete;
    SlaveWatches& operator=(const SlaveWatches&) = delete;

    // Creates the instance and watches it on the loop; a Windows error number.
    std::uint32_t Start();
    // Watches the opens and closes of the device; the watch's id, or -1 with the Windows error in
    // error.
    int Add(const std::string& path, Handler handler, std::uint32_t& error);
    // The handler is not called again, even for events already read.
    void Remove(int watch);
    // Tells now what the kernel has queued already (an open that happened before this call has
    // its event queued by then).
    void Poll() { OnReadable(); }

private:
    void OnReadable();
    void Tell(int watch, SlaveEvent event);

    EventLoop& loop_;
    int fd_ = -1;
    std::uint64_t loopWatch_ = 0;
    std::map<int, std::shared_ptr<Handler>> handlers_;
};

}  // namespace platform::driver
