// The records of the serial data stream that this layer writes into Data packets, and the reader
// of the stream the service writes into a port, both over the stream codec (dep/serlib/stream).
// Every record built here is whole: a record never spans two packets.
//
// The handflow and special-characters payloads are this layer's own layout:
//   handflow (16 bytes): u32 control handshake, u32 flow replace, i32 XON limit, i32 XOFF limit
//     control handshake: 0x01 DTR on while open, 0x02 DTR input handshake,
//                        0x08 output waits for CTS, 0x10 output waits for DSR
//     flow replace:      0x01 XON/XOFF on output, 0x02 XON/XOFF on input,
//                        0x40 RTS on while open, 0x80 RTS input handshake
//   special characters (6 bytes): EOF, error, break, event, XON, XOFF
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/driver/LineSettings.h"

namespace platform::driver {

using Record = std::vector<std::uint8_t>;

// The most data bytes one SerialData record carries so that it fits one packet.
inline constexpr std::size_t kMaxDataPerRecord = 1085;

// Purge bits of a SerialPurge record.
inline constexpr std::uint8_t kPurgeTxAbort = 0x01;
inline constexpr std::uint8_t kPurgeRxAbort = 0x02;
inline constexpr std::uint8_t kPurgeTxClear = 0x04;
inline constexpr std::uint8_t kPurgeRxClear = 0x08;

// Modem-control bits of a SerialModemControl record (a 16550 modem control register).
inline constexpr std::uint8_t kModemControlDtr = 0x01;
inline constexpr std::uint8_t kModemControlRts = 0x02;

// Line-control bit that carries the break state.
inline constexpr std::uint8_t kLineControlBreak = 0x40;

// SerialData records of at most kMaxDataPerRecord bytes each, in order.
std::vector<Record> DataRecords(std::span<const std::uint8_t> data);
// The size of the SerialData record that carries n data bytes (n at most kMaxDataPerRecord).
std::size_t DataRecordSize(std::size_t n);
// Encodes the SerialData record of the data (at most kMaxDataPerRecord bytes) into out, which
// holds DataRecordSize(data.size()) bytes.
void EncodeDataRecord(std::span<const std::uint8_t> data, std::span<std::uint8_t> out);
Record BaudRateRecord(std::uint32_t baudRate);
Record LineControlRecord(std::uint8_t lineControl);
Record HandFlowRecord(const LineSettings& settings);
Record SpecialCharsRecord(const LineSettings& settings);
Record PurgeRecord(std::uint8_t purge);
Record ModemControlRecord(std::uint8_t modemControl);
Record ModemStatusRecord(std::uint8_t modemStatus);

// The line-control byte of the settings, with the break bit when asked.
std::uint8_t LineControlByte(const LineSettings& settings, bool breakOn);

// Walks a stream the service wrote into a port and hands over the data of each SerialData record;
// other records are read past. False, with nothing handed over, when a record is unknown or runs
// past the end of the stream.
bool ReadWrittenStream(std::span<const std::uint8_t> stream,
                       const std::function<void(std::span<const std::uint8_t>)>& onData);

}  // namespace platform::driver
