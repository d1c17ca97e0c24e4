// A connection owner that can open the service's pipe.
#pragma once

#include "src/service/pipe/Connection.h"
#include "src/service/pipe/PipeConnection.h"

namespace zelkapi {

class CPipeClient : public okvlib::CConnectionOwner {
public:
    // How long an open waits for room when the service has a backlog of clients.
    static constexpr std::uint32_t kOpenWaitMs = 1000;

    // Opens the pipe of the configured name (it begins with the pipe prefix, which the path gets
    // once more, as the service builds it) and wraps it in a connection owned by owner. With
    // sessionSuffix, ":" and the process's session id follow the name. Raises COkvException
    // (module "PipeClient"): 87 for a null name, the pipe's error when it cannot be opened (2
    // at once when no service listens).
    static okvlib::CPipeConnection* Connect(okvlib::CConnectionOwner* owner, const char* name,
                                            bool sessionSuffix);
};

}  // namespace zelkapi
