// The product engine's configuration: every stored pair and loopback, with the checks that
// decide whether a pair or loopback may be added, changed or removed.
//
// A pair of a and b has two entries, under a the record as it was added and under b the same
// record with the numbers exchanged, so the record under every key has that key in PortNo1; a
// loopback has one entry with PortNo2 0. A number belongs to at most one pair or loopback and is
// never 0. The class takes no lock: the engine holds its mutex around every use.
//
// The checks throw COkvException* with Module "ZelkEngine" and change nothing.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "src/service/PortsList.h"

class CZelkConnections {
public:
    using QmZelkPair = tandemix::protocol::QmZelkPair;

    // The records of the rings to plug when ports are enabled, in ascending order of their
    // first entry: each pair once, from the entry of its lower number (with that number in
    // PortNo1), and each loopback.
    struct Ring {
        QmZelkPair record;
        bool loopback = false;
    };

    CZelkConnections() = default;
    explicit CZelkConnections(ZelkConnectionMap map) : m_map(std::move(map)) {}

    const ZelkConnectionMap& Map() const noexcept { return m_map; }
    ZelkConnectionMap& Map() noexcept { return m_map; }

    // 87 when the record is missing or a number is 0. Called before the engine mutex is taken.
    static void CheckPairArguments(const QmZelkPair* record);
    // 52 when a number is stored with another partner, 10 when one number is stored and the
    // other is not. Answers whether the pair is new (false: the same pair again).
    bool CheckAddPair(const QmZelkPair& record) const;
    // 87 when the record is missing, PortNo1 is 0 or PortNo2 is not 0.
    static void CheckLoopbackArguments(const QmZelkPair* record);
    // 52 when the number is one end of a pair. Answers whether the loopback is new.
    bool CheckAddLoopback(const QmZelkPair& record) const;
    // 87 for a 0. Called before the engine mutex is taken.
    static void CheckRemovePairArguments(std::uint32_t port1, std::uint32_t port2);
    static void CheckRemoveLoopbackArgument(std::uint32_t port);
    // 87 for a 0, 1168 when port 1 is not stored or is paired with another number than port 2.
    void CheckRemovePair(std::uint32_t port1, std::uint32_t port2) const;
    // 87 for 0, 1168 when the port is not stored or is one end of a pair.
    void CheckRemoveLoopback(std::uint32_t port) const;

    // The stored record of a number, or null.
    const QmZelkPair* Find(std::uint32_t number) const;

    // Stores a pair under both numbers (replacing both entries) or a loopback under its number.
    void StorePair(const QmZelkPair& record);
    void StoreLoopback(const QmZelkPair& record);
    void ErasePair(std::uint32_t port1, std::uint32_t port2);
    void EraseLoopback(std::uint32_t port);
    // Empties the configuration; answers every number it held, ascending.
    std::set<std::uint32_t> Clear();

    std::vector<Ring> RingsToPlug() const;

    // The record with PortNo1 and PortNo2 exchanged.
    static QmZelkPair Exchanged(QmZelkPair record);

private:
    ZelkConnectionMap m_map;
};

// Throws COkvException* (error, "ZelkEngine", line) with an empty description.
[[noreturn]] void RaiseZelkEngineError(std::uint32_t error, std::uint32_t line);
