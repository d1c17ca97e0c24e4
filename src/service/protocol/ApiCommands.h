// The command codes of the service protocol, the notification kinds and the general
// notification's subtypes.
#pragma once

#include <cstdint>

namespace tandemix::protocol {

// General commands.
namespace QmServiceApi {
inline constexpr std::uint8_t nServiceGetVersion = 0;
inline constexpr std::uint8_t nServiceGetErrorState = 3;
inline constexpr std::uint8_t nServiceGetProgramState = 4;
}  // namespace QmServiceApi

// Product commands; 100 to 104 are served only to a client whose version matches the service's.
namespace ZelkServiceApi {
inline constexpr std::uint8_t nServiceGetPorts = 100;
inline constexpr std::uint8_t nServiceEnablePorts = 101;
inline constexpr std::uint8_t nServiceAddPair = 102;
inline constexpr std::uint8_t nServiceRemovePair = 103;
inline constexpr std::uint8_t nServiceRemoveAll = 104;
inline constexpr std::uint8_t nServiceInformApiVersion = 105;
}  // namespace ZelkServiceApi

inline constexpr std::uint8_t nSetCheckUpdate = 200;

// The code of a packet whose request id is 0.
enum QmZelkNotification : std::uint8_t {
    eQmZelkEventGeneral = 0,
    eQmZelkDeviceAddRemove = 1,
    eQmZelkEnableDisableStateChanged = 2,
};

// Subtype of a general notification: everything may have changed. The other subtypes are the
// codes 101 to 104 of the command whose effect changed the state.
inline constexpr std::uint32_t kGeneralRefreshAll = 0xFFFFFFFF;

// The name of a command code, as the service's log lines give it ("nServiceAddPair"); "Unknown"
// for a code outside the protocol.
const char* CommandName(std::uint8_t code);
// The name of a notification kind ("eQmZelkEventGeneral"); "Unknown" for any other kind.
const char* NotificationName(std::uint8_t kind);

}  // namespace tandemix::protocol
