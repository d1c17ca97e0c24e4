// Reference-counted objects of the automation layer and the holder that counts for its owner.
// An object answers QueryInterface for the interfaces it implements with itself; the last
// Release runs FinalRelease and deletes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "platform/automation/Guid.h"
#include "platform/automation/HResult.h"

namespace automation {

template <typename T>
class Ref;

class Object {
public:
    Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    std::uint32_t AddRef() noexcept;
    std::uint32_t Release() noexcept;
    std::uint32_t RefCount() const noexcept { return m_refs.load(std::memory_order_acquire); }

    // E_POINTER for a null result, E_NOINTERFACE for an interface the object lacks; otherwise
    // the object itself with one more reference.
    HResult QueryInterface(const Guid& iid, Ref<Object>* result);
    bool Supports(const Guid& iid) const { return iid == iid::kUnknown || Implements(iid); }

protected:
    virtual ~Object() = default;
    // The interfaces beyond IUnknown that the object implements.
    virtual bool Implements(const Guid& iid) const = 0;
    // Runs once before the object is deleted, with the count at 0.
    virtual void FinalRelease() {}

private:
    std::atomic<std::uint32_t> m_refs{0};
};

// Holds one reference to an object.
template <typename T>
class Ref {
public:
    Ref() = default;
    Ref(std::nullptr_t) {}
    // Takes a new reference to the object.
    explicit Ref(T* object) : m_object(object) {
        if (m_object != nullptr) {
            m_object->AddRef();
        }
    }
    Ref(const Ref& other) : Ref(other.m_object) {}
    Ref(Ref&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    template <typename U>
    Ref(const Ref<U>& other) : Ref(static_cast<T*>(other.Get())) {}
    ~Ref() { Reset(); }

    Ref& operator=(Ref other) noexcept {
        std::swap(m_object, other.m_object);
        return *this;
    }

    void Reset() {
        if (T* object = std::exchange(m_object, nullptr)) {
            object->Release();
        }
    }
    T* Get() const { return m_object; }
    T* operator->() const { return m_object; }
    T& operator*() const { return *m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    friend bool operator==(const Ref& a, const Ref& b) { return a.m_object == b.m_object; }

private:
    T* m_object = nullptr;
};

// Makes an object and holds its first reference.
template <typename T, typename... Args>
Ref<T> MakeObject(Args&&... args) {
    return Ref<T>(new T(std::forward<Args>(args)...));
}

// The object as T when it is one and implements iid (a cast checked by QueryInterface).
template <typename T>
Ref<T> QueryAs(Object* object, const Guid& iid) {
    if (object == nullptr || !object->Supports(iid)) {
        return nullptr;
    }
    T* typed = dynamic_cast<T*>(object);
    return typed != nullptr ? Ref<T>(typed) : nullptr;
}

}  // namespace automation
