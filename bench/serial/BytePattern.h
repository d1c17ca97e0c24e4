// A byte stream that both ends of a line can produce from a seed: the writer fills its buffers
// with it and the reader checks every byte it gets against it, so data lost, doubled, reordered or
// mixed with another stream is found without keeping a copy of what was sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tandemix::bench {

class BytePattern {
public:
    explicit BytePattern(std::uint64_t seed) : seed_(seed) {}

    std::uint64_t Position() const { return position_; }

    // The next n bytes of the stream.
    void Fill(std::uint8_t* out, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = Next();
        }
    }

    // Whether the n bytes are the next n bytes of the stream; the position moves past them
    // either way.
    bool Check(const std::uint8_t* in, std::size_t n) {
        bool same = true;
        std::size_t i = 0;
        // Whole words at a time where the position allows.
        while (i < n && (position_ & 7) != 0) {
            same &= in[i++] == Next();
        }
        std::uint8_t word[8];
        for (; i + 8 <= n; i += 8) {
            Spell(Word(position_ >> 3), word);
            same &= std::memcmp(in + i, word, 8) == 0;
            position_ += 8;
        }
        while (i < n) {
            same &= in[i++] == Next();
        }
        return same;
    }

private:
    // splitmix64 of the word index: every 8 bytes of the stream differ from all others.
    std::uint64_t Word(std::uint64_t index) const {
        std::uint64_t z = seed_ * 0x9E3779B97F4A7C15ull + index + 1;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    static void Spell(std::uint64_t word, std::uint8_t* out) {
        for (int b = 0; b < 8; ++b) {
            out[b] = static_cast<std::uint8_t>(word >> (8 * b));
        }
    }
    std::uint8_t Next() {
        if ((position_ & 7) == 0) {
            Spell(Word(position_ >> 3), current_);
        }
        return current_[position_++ & 7];
    }

    const std::uint64_t seed_;
    std::uint64_t position_ = 0;
    std::uint8_t current_[8] = {};
};

}  // namespace tandemix::bench
