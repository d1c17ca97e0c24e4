/*
 * Turns protocol codes into fixed names through two separate switches. They are separate because
 * the numbers overlap: 0 is nServiceGetVersion as a command but eQmZelkEventGeneral as a
 * notification, so the caller must know which kind of packet it has. The results are string
 * literals, which callers must not free.
 */
#include "src/service/protocol/ApiCommands.h"

namespace tandemix::protocol {

// A code added to the header needs a case here too, or it is reported as "Unknown".
const char* CommandName(std::uint8_t code) {
    switch (code) {
        case QmServiceApi::nServiceGetVersion:
            return "nServiceGetVersion";
        case QmServiceApi::nServiceGetErrorState:
            return "nServiceGetErrorState";
        case QmServiceApi::nServiceGetProgramState:
            return "nServiceGetProgramState";
        case ZelkServiceApi::nServiceGetPorts:
            return "nServiceGetPorts";
        case ZelkServiceApi::nServiceEnablePorts:
            return "nServiceEnablePorts";
        case ZelkServiceApi::nServiceAddPair:
            return "nServiceAddPair";
        case ZelkServiceApi::nServiceRemovePair:
            return "nServiceRemovePair";
        case ZelkServiceApi::nServiceRemoveAll:
            return "nServiceRemoveAll";
        case ZelkServiceApi::nServiceInformApiVersion:
            return "nServiceInformApiVersion";
        case nSetCheckUpdate:
            return "nSetCheckUpdate";
        default:
            return "Unknown";
    }
}

// Takes the code byte of a packet whose request id is 0.
const char* NotificationName(std::uint8_t kind) {
    switch (kind) {
        case eQmZelkEventGeneral:
            return "eQmZelkEventGeneral";
        case eQmZelkDeviceAddRemove:
            return "eQmZelkDeviceAddRemove";
        case eQmZelkEnableDisableStateChanged:
            return "eQmZelkEnableDisableStateChanged";
        default:
            return "Unknown";
    }
}

}  // namespace tandemix::protocol
