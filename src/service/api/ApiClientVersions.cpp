/*
 * Maps each connection id to the version it announced, with one mutex around every access to the
 * map; Get hands out a copy, so nothing outside holds a reference into it.
 */
#include "src/service/api/ApiClientVersions.h"

void CApiClientVersions::Store(std::uint64_t connection, const QmZelkVersion& version) {
    std::lock_guard guard(m_lock);
    m_versions[connection] = version;
}

tandemix::protocol::QmZelkVersion CApiClientVersions::Get(std::uint64_t connection) {
    std::lock_guard guard(m_lock);
    const auto found = m_versions.find(connection);
    return found != m_versions.end() ? found->second : QmZelkVersion{};
}

void CApiClientVersions::Forget(std::uint64_t connection) {
    std::lock_guard guard(m_lock);
    m_versions.erase(connection);
}

std::size_t CApiClientVersions::Count() {
    std::lock_guard guard(m_lock);
    return m_versions.size();
}

std::string CApiClientVersions::PrintableText(const QmZelkVersion& version) {
    std::string text = tandemix::protocol::VersionTextString(version.Text);
    // The text comes from the client: a newline (0x0A) becomes '?' and cannot split a log line.
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E) {
            c = '?';
        }
    }
    return text;
}
