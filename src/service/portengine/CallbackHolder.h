// A copyable, type-erased callable returning int: the callbacks of every pool object (the worker
// of a signal queue, the handler of each signal and work item, the completion handler of each
// I/O request). Each pool object keeps its own copy; copying clones the held callable.
//
//   CCallbackHolder<int(Item&)> h(std::bind(&Port::Handler, port, std::placeholders::_1));
//   auto m = CCallbackHolder<int(void*)>::FromMember(this, &Queue::Work);       // plain pointer
//   auto s = CCallbackHolder<int(void*)>::FromMember(sharedObject, &Obj::Work); // keeps it alive
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

template <typename Sig>
class CCallbackHolder;

template <typename... A>
class CCallbackHolder<int(A...)> {
public:
    class FunctionHolderBase {
    public:
        virtual ~FunctionHolderBase() = default;
        virtual int Invoke(A... args) = 0;
        virtual void Clone(std::unique_ptr<FunctionHolderBase>& copy) const = 0;
    };

    // Holds any callable by value (in this system a member function bound to its object).
    template <typename F>
    class GlobalFunctionHolder final : public FunctionHolderBase {
    public:
        explicit GlobalFunctionHolder(F function) : m_function(std::move(function)) {}
        int Invoke(A... args) override {
            if constexpr (std::is_void_v<std::invoke_result_t<F&, A...>>) {
                m_function(std::forward<A>(args)...);
                return 0;
            } else {
                return static_cast<int>(m_function(std::forward<A>(args)...));
            }
        }
        void Clone(std::unique_ptr<FunctionHolderBase>& copy) const override {
            copy = std::make_unique<GlobalFunctionHolder>(m_function);
        }

    private:
        F m_function;
    };

    // A member function with the object it runs on: a plain pointer, or a shared pointer that
    // every copy keeps alive. Exactly one of the two is set.
    template <typename C>
    class MemberFunctionHolder final : public FunctionHolderBase {
    public:
        using Method = int (C::*)(A...);
        MemberFunctionHolder(Method method, C* object, std::shared_ptr<C> shared)
            : m_method(method), m_object(object), m_shared(std::move(shared)) {}
        int Invoke(A... args) override {
            C* target = m_shared ? m_shared.get() : m_object;
            return (target->*m_method)(std::forward<A>(args)...);
        }
        void Clone(std::unique_ptr<FunctionHolderBase>& copy) const override {
            copy = std::make_unique<MemberFunctionHolder>(m_method, m_object, m_shared);
        }

    private:
        Method m_method;
        C* m_object;
        std::shared_ptr<C> m_shared;
    };

    CCallbackHolder() = default;

    template <typename F,
              typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, CCallbackHolder>>>
    CCallbackHolder(F function)  // NOLINT: converting, as std::function is
        : m_holder(std::make_unique<GlobalFunctionHolder<std::decay_t<F>>>(std::move(function))) {}

    template <typename C>
    static CCallbackHolder FromMember(C* object, int (C::*method)(A...)) {
        CCallbackHolder holder;
        holder.m_holder = std::make_unique<MemberFunctionHolder<C>>(method, object, nullptr);
        return holder;
    }
    template <typename C>
    static CCallbackHolder FromMember(std::shared_ptr<C> object, int (C::*method)(A...)) {
        CCallbackHolder holder;
        holder.m_holder =
            std::make_unique<MemberFunctionHolder<C>>(method, nullptr, std::move(object));
        return holder;
    }

    CCallbackHolder(const CCallbackHolder& other) {
        if (other.m_holder) {
            other.m_holder->Clone(m_holder);
        }
    }
    CCallbackHolder& operator=(const CCallbackHolder& other) {
        if (this != &other) {
            CCallbackHolder copy(other);
            m_holder = std::move(copy.m_holder);
        }
        return *this;
    }
    CCallbackHolder(CCallbackHolder&&) noexcept = default;
    CCallbackHolder& operator=(CCallbackHolder&&) noexcept = default;

    bool IsEmpty() const noexcept { return !m_holder; }
    explicit operator bool() const noexcept { return static_cast<bool>(m_holder); }

    // Calls the held callable; an empty holder must not be called.
    int operator()(A... args) const { return m_holder->Invoke(std::forward<A>(args)...); }

private:
    std::unique_ptr<FunctionHolderBase> m_holder;
};
