// A first-in first-out queue of bytes over one contiguous buffer: appends go to its end, takes
// come off its front, and the space that takes free is reused once it is half the buffer, so a
// queue that is filled and drained in turns allocates nothing after it has grown once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace platform::driver {

class ByteQueue {
public:
    std::size_t Size() const { return bytes_.size() - head_; }
    bool Empty() const { return Size() == 0; }

    void Append(std::span<const std::uint8_t> data) {
        if (head_ != 0 && head_ >= bytes_.size() / 2) {
            bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
        bytes_.insert(bytes_.end(), data.begin(), data.end());
    }

    // Copies up to max bytes off the front; the count copied.
    std::size_t Take(std::uint8_t* out, std::size_t max) {
        const std::size_t n = std::min(max, Size());
        std::copy_n(bytes_.data() + head_, n, out);
        head_ += n;
        if (head_ == bytes_.size()) {
            Clear();
        }
        return n;
    }

    // Keeps the buffer for the next appends.
    void Clear() {
        bytes_.clear();
        head_ = 0;
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t head_ = 0;
};

}  // namespace platform::driver
