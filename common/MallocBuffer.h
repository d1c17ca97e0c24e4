// Scratch memory for one call: requests up to N bytes are served from storage inside the object,
// larger ones from one heap block that only ever grows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace okvlib {

class IMallocBuffer {
public:
    // Memory for `size` bytes, valid until the next call or the buffer's end; null when it could
    // not be had. Contents are not kept from one call to the next.
    virtual void* malloc(std::uint64_t size) = 0;
    virtual std::uint64_t inline_size() = 0;
    virtual std::uint64_t heap_size() = 0;
    virtual ~IMallocBuffer() = default;
};

template <std::size_t N>
class fmalloc_buffer : public IMallocBuffer {
public:
    fmalloc_buffer() = default;
    fmalloc_buffer(const fmalloc_buffer&) = delete;
    fmalloc_buffer& operator=(const fmalloc_buffer&) = delete;

    void* malloc(std::uint64_t size) override {
        if (size <= N) {
            return m_inline;
        }
        if (size <= m_nHeapSize) {
            return m_pHeap;
        }
        if (size > SIZE_MAX) {
            return nullptr;
        }
        void* const grown = std::realloc(m_pHeap, static_cast<std::size_t>(size));
        if (grown == nullptr) {
            return nullptr;  // the old block stays, and stays owned
        }
        m_pHeap = grown;
        m_nHeapSize = size;
        return m_pHeap;
    }
    std::uint64_t inline_size() override { return N; }
    std::uint64_t heap_size() override { return m_nHeapSize; }
    ~fmalloc_buffer() override { std::free(m_pHeap); }

private:
    void* m_pHeap = nullptr;
    std::uint64_t m_nHeapSize = 0;
    alignas(std::max_align_t) unsigned char m_inline[N];
};

}  // namespace okvlib
