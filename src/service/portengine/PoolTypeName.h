// The item type of a pool template as its log locations spell it, e.g.
// "class std::shared_ptr<struct Signal::TaskSignal<enum VIRTUAL_PORT_SIGNAL> >".
//
// Signals need Signal::SignalTraits<E>::kTypeName. A record held by std::unique_ptr needs
//   template <> struct PoolStructName<PortInfo> { static constexpr const char* value = "PortInfo";
//   };
#pragma once

#include <memory>
#include <string>

#include "src/service/portengine/TaskSignal.h"

template <typename T>
struct PoolTypeName;

template <typename U>
struct PoolStructName;

template <typename E>
struct PoolTypeName<std::shared_ptr<Signal::TaskSignal<E>>> {
    static std::string Get() {
        return std::string("class std::shared_ptr<struct Signal::TaskSignal<enum ") +
               Signal::SignalTraits<E>::kTypeName + "> >";
    }
};

template <typename U>
struct PoolTypeName<std::unique_ptr<U>> {
    static std::string Get() {
        const std::string name = PoolStructName<U>::value;
        return "class std::unique_ptr<struct " + name + ",struct std::default_delete<struct " +
               name + "> >";
    }
};
