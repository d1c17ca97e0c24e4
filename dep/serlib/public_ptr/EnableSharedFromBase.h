// A thin layer over std::enable_shared_from_this for class trees whose base owns the self
// reference: derived classes get shared pointers of their own type from it.
#pragma once

#include <memory>

template <class T>
class enable_shared_from_base : public std::enable_shared_from_this<T> {
protected:
    // A shared pointer of the derived type D; throws std::bad_weak_ptr when the object is not
    // owned by a shared pointer.
    template <class D>
    std::shared_ptr<D> shared_from_base() {
        return std::dynamic_pointer_cast<D>(this->shared_from_this());
    }
};
