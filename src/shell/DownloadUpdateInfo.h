// DownloadUpdateInfo: fetches the update information document over HTTPS (libcurl; the server's
// certificate is checked, the connect and the whole transfer have time limits, the body has a
// size cap, only status 200 counts) and reads it with CUpdateInfoReader. CDownloadStop ends a
// download in progress at once from another thread, so nobody ever waits on a hung server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "src/shell/UpdateInfoReader.h"

namespace zelk {

struct DownloadOptions {
    // The certificates to trust instead of the system's (tests give their own); empty: the
    // system's trust store.
    std::string caFile;
    long connectTimeoutMs = 10000;
    long totalTimeoutMs = 30000;
    // A longer body is refused: the document is a few kilobytes.
    std::size_t maxBodyBytes = 256 * 1024;
};

// What DownloadUpdateInfo reports; the texts are empty when nothing newer was read.
struct UpdateInfo {
    std::string latestVersion;
    std::string whatsNew;
    std::string packageFile;
    std::uint64_t releaseTime = 0;
    std::string compatibleVersion;
};

// The stop signal of a download. Stop() may come from any thread, before, during or after the
// download; a download that sees it returns at once.
class CDownloadStop {
public:
    void Stop();
    bool Stopped() const;

    // Used by the download: it registers the transfer it waits on (false when stopped already)
    // and removes it before the transfer goes.
    bool Attach(void* multi);
    void Detach();

private:
    mutable std::mutex m_mutex;
    bool m_stopped = false;
    void* m_multi = nullptr;
};

// The body of a GET of `address`; false with `error` set on any failure (no connection, a
// certificate that is not trusted, a time limit, a status other than 200, a body over the cap,
// the stop).
bool FetchDocument(const std::string& address, const DownloadOptions& options, CDownloadStop* stop,
                   std::string* body, std::string* error);

// Fetches and reads the document; false when the download or the reading failed (`error`, may
// be null, says which).
bool DownloadUpdateInfo(const std::string& address, std::string_view installedVersion,
                        const std::string& packageName, const DownloadOptions& options,
                        CDownloadStop* stop, UpdateInfo* info, std::string* error,
                        CUpdateInfoReader::DateFormatter formatDate = {});

}  // namespace zelk
