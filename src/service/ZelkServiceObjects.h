// The two objects that the service's start-up builds and its stop tears down: the API side
// (CZelkIface) and the product engine (CZelkEngine), held in the process-wide API-side and engine
// pointers. CZelkService decides when each step runs; the implementation does the step. Every
// step may throw COkvException* (or a standard exception); whatever was built before a failure
// stays until the delete steps run.
#pragma once

#include <cstdint>
#include <memory>

class IZelkServiceObjects {
public:
    virtual ~IZelkServiceObjects() = default;

    // Creates the API side with new and stores it in the API-side pointer.
    virtual void CreateApiSide() = 0;
    // Creates the product engine with new (driver session opened, saved pairs loaded) and stores
    // it in the engine pointer.
    virtual void CreateEngine() = 0;
    // CZelkIface::Run with the engine: the pipe server and the notification thread start, the
    // engine is attached and started.
    virtual void RunApiSide() = 0;
    // CZelkEngine::Enable with the stored enable state (0 disabled, 1 enabled).
    virtual void EnableEngine(std::uint32_t enable) = 0;
    // When the API side exists: the API-side pointer cleared, CZelkIface::Stop, the object
    // deleted. The pointer is the gate CZelkApiSidePointer (engine/ZelkApiSide.h): clearing it
    // waits until no caller of the engine's is still inside the object, so ports closing and
    // notifications in flight during the stop never reach a stopped or deleted one.
    virtual void DeleteApiSide() = 0;
    // When the engine exists: the engine deleted (PortsList saved, every port unplugged without
    // touching EnableStatus, its threads stopped, the driver session closed), the pointer cleared.
    virtual void DeleteEngine() = 0;
};

// The service program's objects. Defined by the program that links the service host: the
// service itself, or a test.
std::unique_ptr<IZelkServiceObjects> CreateZelkServiceObjects();
