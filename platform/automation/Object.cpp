/*
 * Counts references atomically and destroys the object on the thread that drops the last one.
 */
#include "platform/automation/Object.h"

namespace automation {

std::uint32_t Object::AddRef() noexcept {
    return m_refs.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::uint32_t Object::Release() noexcept {
    // The acquire-release order lets the thread that reaches 0 see what other threads wrote before
    // their own Release, so FinalRelease and the destructor work on finished state.
    const std::uint32_t left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        FinalRelease();
        delete this;
    }
    return left;
}

HResult Object::QueryInterface(const Guid& iid, Ref<Object>* result) {
    if (result == nullptr) {
        return hr::kPointer;
    }
    if (!Supports(iid)) {
        *result = nullptr;
        return hr::kNoInterface;
    }
    *result = Ref<Object>(this);
    return hr::kOk;
}

}  // namespace automation
