// The client API versions that the connected clients announced, one per connection. A client
// that announces another version mutes only its own product commands, never another client's.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "src/service/protocol/ApiRecords.h"

class CApiClientVersions {
public:
    using QmZelkVersion = tandemix::protocol::QmZelkVersion;

    // Replaces what the connection announced before.
    void Store(std::uint64_t connection, const QmZelkVersion& version);
    // What the connection announced; all zero when it has announced nothing.
    QmZelkVersion Get(std::uint64_t connection);
    // The connection is gone; its id may be given to a later connection.
    void Forget(std::uint64_t connection);
    std::size_t Count();

    // The version's text as a log line may carry it: at most its 32 bytes, up to its NUL, every
    // byte outside printable ASCII replaced by '?'.
    static std::string PrintableText(const QmZelkVersion& version);

private:
    std::mutex m_lock;
    std::map<std::uint64_t, QmZelkVersion> m_versions;
};
