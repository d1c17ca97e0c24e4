/*
 * Opens a pipe by name and returns a heap-allocated connection on it; failures are thrown as heap
 * pointers, which the catcher has to free.
 */
#include "sdk/DLL/API/PipeClient.h"

#include <string>

#include "common/OkvException.h"
#include "platform/process.h"
#include "src/service/pipe/PipeName.h"

namespace zelkapi {

okvlib::CPipeConnection* CPipeClient::Connect(okvlib::CConnectionOwner* owner, const char* name,
                                              bool sessionSuffix) {
    if (name == nullptr) {
        throw new COkvException(platform::ERROR_INVALID_PARAMETER, "PipeClient", 33);
    }
    std::string path = okvlib::PipePath(name);
    // In session 3 the path ends in ":3", so each session gets a path of its own.
    if (sessionSuffix) {
        path += ":" + std::to_string(platform::SessionId());
    }
    platform::PipeStream stream;
    const std::uint32_t error =
        platform::ConnectPipe(okvlib::PipeSocketPath(path), kOpenWaitMs, &stream);
    if (error != platform::ERROR_SUCCESS) {
        throw new COkvException(error, "PipeClient", 93);
    }
    return new okvlib::CPipeConnection(owner, std::move(stream));
}

}  // namespace zelkapi
