/*
 * Keeps the in-memory map of pairs and loopbacks and decides which changes it may take. The Check
 * methods look numbers up through Find and either raise an error or, for an add, answer whether
 * the record is new. The Store, Erase and Clear methods then change the map without checking
 * again, so a caller runs the matching check first. Find hands out pointers into the map, which
 * end with the entry they point to. RingsToPlug turns the two-sided map back into one record for
 * each ring.
 */
#include "src/service/engine/ZelkConnections.h"

#include "common/OkvException.h"
#include "platform/errors.h"

using tandemix::protocol::QmZelkPair;

namespace {

// Where each check is raised; reported as the error's line.
constexpr std::uint32_t kLinePairArguments = 173;
constexpr std::uint32_t kLinePort1OtherPartner = 236;
constexpr std::uint32_t kLinePort2Unknown = 242;
constexpr std::uint32_t kLinePort2OtherPartner = 251;
constexpr std::uint32_t kLinePort1Unknown = 257;
constexpr std::uint32_t kLineLoopbackArguments = 331;
constexpr std::uint32_t kLineLoopbackOnPair = 380;
constexpr std::uint32_t kLineRemovePairArguments = 435;
constexpr std::uint32_t kLineRemovePairUnknown = 446;
constexpr std::uint32_t kLineRemovePairOtherPartner = 449;
constexpr std::uint32_t kLineRemoveLoopbackArgument = 501;
constexpr std::uint32_t kLineRemoveLoopbackUnknown = 511;
constexpr std::uint32_t kLineRemoveLoopbackOnPair = 514;

}  // namespace

// Thrown as a pointer to a heap object: whoever catches it owns it and has to free it or throw it
// on.
void RaiseZelkEngineError(std::uint32_t error, std::uint32_t line) {
    throw new COkvException(error, "ZelkEngine", line);
}

// The record comes in by value, so the swap works on a copy and the caller's numbers keep their
// order.
QmZelkPair CZelkConnections::Exchanged(QmZelkPair record) {
    std::swap(record.PortNo1, record.PortNo2);
    return record;
}

const QmZelkPair* CZelkConnections::Find(std::uint32_t number) const {
    const auto entry = m_map.find(number);
    return entry != m_map.end() ? &entry->second : nullptr;
}

void CZelkConnections::CheckPairArguments(const QmZelkPair* record) {
    if (record == nullptr || record->PortNo1 == 0 || record->PortNo2 == 0) {
        RaiseZelkEngineError(platform::ERROR_INVALID_PARAMETER, kLinePairArguments);
    }
}

// Each end must be absent or name the other. With 3-4 stored, adding 3-4 answers false, adding 3-5
// fails at the first end, and adding 5-4 fails at the second, because the entry of 4 names 3. A
// loopback on either number has partner 0 and so counts as another partner.
bool CZelkConnections::CheckAddPair(const QmZelkPair& record) const {
    const QmZelkPair* const e1 = Find(record.PortNo1);
    const QmZelkPair* const e2 = Find(record.PortNo2);
    if (e1 != nullptr) {
        if (e1->PortNo2 != record.PortNo2) {
            RaiseZelkEngineError(platform::ERROR_DUP_NAME, kLinePort1OtherPartner);
        }
        if (e2 == nullptr) {
            RaiseZelkEngineError(platform::ERROR_BAD_ENVIRONMENT, kLinePort2Unknown);
        }
    }
    if (e2 != nullptr) {
        if (e2->PortNo2 != record.PortNo1) {
            RaiseZelkEngineError(platform::ERROR_DUP_NAME, kLinePort2OtherPartner);
        }
        if (e1 == nullptr) {
            RaiseZelkEngineError(platform::ERROR_BAD_ENVIRONMENT, kLinePort1Unknown);
        }
    }
    return e1 == nullptr;
}

void CZelkConnections::CheckLoopbackArguments(const QmZelkPair* record) {
    if (record == nullptr || record->PortNo1 == 0 || record->PortNo2 != 0) {
        RaiseZelkEngineError(platform::ERROR_INVALID_PARAMETER, kLineLoopbackArguments);
    }
}

bool CZelkConnections::CheckAddLoopback(const QmZelkPair& record) const {
    const QmZelkPair* const e = Find(record.PortNo1);
    if (e != nullptr && e->PortNo2 != 0) {
        RaiseZelkEngineError(platform::ERROR_DUP_NAME, kLineLoopbackOnPair);
    }
    return e == nullptr;
}

void CZelkConnections::CheckRemovePairArguments(std::uint32_t port1, std::uint32_t port2) {
    if (port1 == 0 || port2 == 0) {
        RaiseZelkEngineError(platform::ERROR_INVALID_PARAMETER, kLineRemovePairArguments);
    }
}

void CZelkConnections::CheckRemoveLoopbackArgument(std::uint32_t port) {
    if (port == 0) {
        RaiseZelkEngineError(platform::ERROR_INVALID_PARAMETER, kLineRemoveLoopbackArgument);
    }
}

void CZelkConnections::CheckRemovePair(std::uint32_t port1, std::uint32_t port2) const {
    CheckRemovePairArguments(port1, port2);
    // Reading one end is enough, since StorePair writes both: with 3-4 stored, (3, 4) and (4, 3)
    // both pass. A loopback on port1 has partner 0, which never equals port2 here.
    const QmZelkPair* const e = Find(port1);
    if (e == nullptr) {
        RaiseZelkEngineError(platform::ERROR_NOT_FOUND, kLineRemovePairUnknown);
    }
    if (e->PortNo2 != port2) {
        RaiseZelkEngineError(platform::ERROR_NOT_FOUND, kLineRemovePairOtherPartner);
    }
}

void CZelkConnections::CheckRemoveLoopback(std::uint32_t port) const {
    CheckRemoveLoopbackArgument(port);
    const QmZelkPair* const e = Find(port);
    if (e == nullptr) {
        RaiseZelkEngineError(platform::ERROR_NOT_FOUND, kLineRemoveLoopbackUnknown);
    }
    if (e->PortNo2 != 0) {
        RaiseZelkEngineError(platform::ERROR_NOT_FOUND, kLineRemoveLoopbackOnPair);
    }
}

void CZelkConnections::StorePair(const QmZelkPair& record) {
    m_map[record.PortNo1] = record;
    m_map[record.PortNo2] = Exchanged(record);
}

void CZelkConnections::StoreLoopback(const QmZelkPair& record) {
    m_map[record.PortNo1] = record;
}

void CZelkConnections::ErasePair(std::uint32_t port1, std::uint32_t port2) {
    m_map.erase(port1);
    m_map.erase(port2);
}

void CZelkConnections::EraseLoopback(std::uint32_t port) {
    m_map.erase(port);
}

std::set<std::uint32_t> CZelkConnections::Clear() {
    std::set<std::uint32_t> numbers;
    // The numbers are gathered before the map is emptied, because the caller still has to report
    // each of them.
    for (const auto& entry : m_map) {
        numbers.insert(entry.first);
    }
    m_map.clear();
    return numbers;
}

std::vector<CZelkConnections::Ring> CZelkConnections::RingsToPlug() const {
    std::vector<Ring> rings;
    for (const auto& [number, record] : m_map) {
        if (record.PortNo2 == 0) {
            rings.push_back({record, true});
        } else if (record.PortNo1 < record.PortNo2) {
            rings.push_back({record, false});
        }
    }
    return rings;
}
