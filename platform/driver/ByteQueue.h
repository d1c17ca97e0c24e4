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
        Compact();
        bytes_.insert(bytes_.end(), data.begin(), data.end());
    }

    // Room for n more bytes at the end, for the caller to fill in place.
    std::span<std::uint8_t> Extend(std::size_t n) {
        Compact();
        const std::size_t at = bytes_.size();
        bytes_.resize(at + n);
        return std::span<std::uint8_t>(bytes_).subspan(at);
    }

    // The bytes waiting, front first; valid until the queue next changes.
    std::span<const std::uint8_t> Front() const {
        return std::span<const std::uint8_t>(bytes_).subspan(head_);
    }

    // Takes up to n bytes off the front without copying them.
    void Drop(std::size_t n) {
        head_ += std::min(n, Size());
        if (head_ == bytes_.size()) {
            Clear();
        }
    }

    // Copies up to max bytes off the front; the count copied.
    std::size_t Take(std::uint8_t* out, std::size_t max) {
        const std::size_t n = std::min(max, Size());
        std::copy_n(bytes_.data() + head_, n, out);
        Drop(n);
        return n;
    }

    // Keeps the buffer for the next appends.
    void Clear() {
        bytes_.clear();
        head_ = 0;
    }

private:
    void Compact() {
        if (head_ != 0 && head_ >= bytes_.size() / 2) {
            bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }

    std::vector<std::uint8_t> bytes_;
    std::size_t head_ = 0;
};

}  // namespace platform::driver
