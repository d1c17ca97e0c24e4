// A task for a loop: any callable, taken by move. One that is small (what the data path posts: a
// device, an operation and a count) is kept inside the task, so posting it allocates nothing; a
// larger one goes to the heap.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace platform::driver {

// Holds one callable of any type behind a small table of functions chosen when the task is built.
// The storage contains either the callable or a pointer to it on the heap, and ops_ alone tells
// which, or that the task is empty when null. Moving hands over both content and table, leaving
// the source empty, so each callable is destroyed once.
class LoopTask {
public:
    LoopTask() noexcept = default;

    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, LoopTask>>>
    LoopTask(F&& callable) {  // NOLINT(google-explicit-constructor): used like std::function
        using Stored = std::decay_t<F>;
        // A callable whose move might throw goes to the heap even when small, because the task's
        // own move is noexcept and a heap callable moves by its pointer alone.
        if constexpr (sizeof(Stored) <= kInline && alignof(Stored) <= alignof(std::max_align_t) &&
                      std::is_nothrow_move_constructible_v<Stored>) {
            new (storage_) Stored(std::forward<F>(callable));
            ops_ = &kInlineOps<Stored>;
        } else {
            new (storage_) Stored*(new Stored(std::forward<F>(callable)));
            ops_ = &kHeapOps<Stored>;
        }
    }

    LoopTask(LoopTask&& other) noexcept { TakeFrom(other); }
    LoopTask& operator=(LoopTask&& other) noexcept {
        if (this != &other) {
            Reset();
            TakeFrom(other);
        }
        return *this;
    }
    LoopTask(const LoopTask&) = delete;
    LoopTask& operator=(const LoopTask&) = delete;
    ~LoopTask() { Reset(); }

    explicit operator bool() const noexcept { return ops_ != nullptr; }
    // The task must not be empty, as ops_ is followed unchecked. The callable stays in place,
    // destroyed only with the task or on assignment.
    void operator()() { ops_->call(storage_); }

private:
    static constexpr std::size_t kInline = 48;

    struct Ops {
        void (*call)(void* storage);
        void (*move)(void* from, void* to) noexcept;  // leaves `from` destroyed
        void (*destroy)(void* storage) noexcept;
    };

    template <typename Stored>
    static constexpr Ops kInlineOps{
        [](void* storage) { (*static_cast<Stored*>(storage))(); },
        [](void* from, void* to) noexcept {
            new (to) Stored(std::move(*static_cast<Stored*>(from)));
            static_cast<Stored*>(from)->~Stored();
        },
        [](void* storage) noexcept { static_cast<Stored*>(storage)->~Stored(); }};

    // Moving copies the pointer and needs no destruction of the old one, which is trivial; only
    // destroy frees the callable.
    template <typename Stored>
    static constexpr Ops kHeapOps{
        [](void* storage) { (**static_cast<Stored**>(storage))(); },
        [](void* from, void* to) noexcept { new (to) Stored*(*static_cast<Stored**>(from)); },
        [](void* storage) noexcept { delete *static_cast<Stored**>(storage); }};

    // Expects this task to be empty: content still held would be overwritten without being
    // destroyed.
    void TakeFrom(LoopTask& other) noexcept {
        if (other.ops_ != nullptr) {
            other.ops_->move(other.storage_, storage_);
            ops_ = std::exchange(other.ops_, nullptr);
        }
    }
    void Reset() noexcept {
        if (ops_ != nullptr) {
            std::exchange(ops_, nullptr)->destroy(storage_);
        }
    }

    alignas(std::max_align_t) unsigned char storage_[kInline];
    const Ops* ops_ = nullptr;
};

}  // namespace platform::driver
