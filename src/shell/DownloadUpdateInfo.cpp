/*
 * Downloads a document into memory with a libcurl multi handle and hands the bytes to the update
 * information reader. The multi interface is used for its wait, which another thread can
 * interrupt, where a plain blocking transfer would have to run on to its next callback. The stop
 * object and the downloading thread share the multi handle's pointer under a mutex: it is attached
 * before the transfer loop and detached before the handle is freed. Failures come back as false
 * with a short text, and the stop takes precedence over other results.
 */
#include "src/shell/DownloadUpdateInfo.h"

#include <curl/curl.h>

#include <memory>

namespace zelk {

namespace {

// libcurl's global set-up, once per process, before the first transfer.
void EnsureCurlInitialised() {
    // Initialisation of a function-local static runs once even when several threads arrive
    // together; the later ones wait for it. The result is not looked at here, so a failed set-up
    // has to show in the calls that follow.
    static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)initialised;
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// The state shared by the two callbacks. It holds plain pointers, so the body and the stop must
// outlive the transfer.
struct Transfer {
    std::string* body = nullptr;
    std::size_t maxBodyBytes = 0;
    bool overCap = false;
    CDownloadStop* stop = nullptr;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    // A body of exactly the cap is accepted. With a cap of 262144 and 262000 bytes stored, a block
    // of 144 still fits and one of 145 ends the transfer. The block is refused whole, so the body
    // never grows past the cap.
    if (transfer->body->size() + bytes > transfer->maxBodyBytes) {
        // libcurl reports only a write error for this, so the flag keeps the real reason for the
        // error text.
        transfer->overCap = true;
        return 0;  // ends the transfer with a write error
    }
    transfer->body->append(data, bytes);
    return bytes;
}

// Called all along the transfer: a non-zero answer aborts it.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* transfer = static_cast<Transfer*>(user);
    return transfer->stop != nullptr && transfer->stop->Stopped() ? 1 : 0;
}

// Removes the transfer from the stop signal whatever way the download ends.
class StopAttachment {
public:
    explicit StopAttachment(CDownloadStop* stop) : m_stop(stop) {}
    ~StopAttachment() {
        // Detaches only what was attached, which also covers a null stop.
        if (m_attached) {
            m_stop->Detach();
        }
    }
    // False when the stop came before the transfer started.
    bool Attach(CURLM* multi) {
        if (m_stop == nullptr) {
            return true;
        }
        m_attached = m_stop->Attach(multi);
        return m_attached;
    }

private:
    CDownloadStop* m_stop;
    bool m_attached = false;
};

void SetOptions(CURL* easy, const std::string& address, const DownloadOptions& options,
                Transfer* transfer) {
    curl_easy_setopt(easy, CURLOPT_URL, address.c_str());
    // HTTPS only, redirects included, with the peer's certificate and name checked.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    // Redirects have their own protocol list, so the limit has to be set for them separately.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.caFile.empty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, options.caFile.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, options.connectTimeoutMs);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, options.totalTimeoutMs);
    // This refuses a size the server announces. An answer without an announced length is cut off
    // by the count in OnBody.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(options.maxBodyBytes));
    // Keeps libcurl from using signals for its time limits, which matters in a program with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075700
    // A name look-up still running when the transfer goes is left behind, not waited for.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
#endif
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "zelk/5.9.5");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer);
    // The progress callback is called only when progress reporting is on, and it is off by
    // default.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, transfer);
}

// Runs the transfer until it ends or the stop comes; the transfer's own result.
CURLcode RunTransfer(CURLM* multi, CDownloadStop* stop) {
    // Starts at 1 so that the loop is entered; curl_multi_perform then writes the real number of
    // running transfers.
    int running = 1;
    while (running != 0) {
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            return CURLE_FAILED_INIT;
        }
        // Checked after each round of work, so a wake-up from Stop() leads out of the loop here
        // before the next wait.
        if (stop != nullptr && stop->Stopped()) {
            return CURLE_ABORTED_BY_CALLBACK;
        }
        if (running == 0) {
            break;
        }
        // The stop wakes this wait at once.
        if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
            return CURLE_FAILED_INIT;
        }
    }
    // The loop ends when nothing runs any more, but whether the transfer succeeded is told only by
    // its DONE message. If there is none, the result is a failure.
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE) {
            return message->data.result;
        }
    }
    return CURLE_FAILED_INIT;
}

}  // namespace

// The flag is never reset, so a stopped object refuses later downloads as well. The wake-up is
// sent under the lock, so Detach() cannot return, and the handle cannot be freed, in the middle of
// it. A wake-up that comes just before the wait is not lost: the next curl_multi_poll returns at
// once.
void CDownloadStop::Stop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopped = true;
    if (m_multi != nullptr) {
        curl_multi_wakeup(static_cast<CURLM*>(m_multi));
    }
}

bool CDownloadStop::Stopped() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stopped;
}

// The test and the registration share one lock. A Stop() therefore comes either before, and is
// seen here, or after, and finds the handle to wake.
bool CDownloadStop::Attach(void* multi) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopped) {
        return false;
    }
    m_multi = multi;
    return true;
}

void CDownloadStop::Detach() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_multi = nullptr;
}

bool FetchDocument(const std::string& address, const DownloadOptions& options, CDownloadStop* stop,
                   std::string* body, std::string* error) {
    body->clear();
    EnsureCurlInitialised();
    // Locals are destroyed in reverse order, so the multi handle is cleaned up before the easy
    // handle.
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) {
        *error = "cannot set up a transfer";
        return false;
    }
    Transfer transfer{body, options.maxBodyBytes, false, stop};
    SetOptions(easy.get(), address, options, &transfer);
    char curlError[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, curlError);
    if (curl_multi_add_handle(multi.get(), easy.get()) != CURLM_OK) {
        *error = "cannot start the transfer";
        return false;
    }
    // This value stays when the stop came first and no transfer was run.
    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    {
        // The inner block ends the attachment while the multi handle still exists. From then on a
        // Stop() only sets the flag.
        StopAttachment attachment(stop);
        if (attachment.Attach(multi.get())) {
            result = RunTransfer(multi.get(), stop);
        }
    }
    curl_multi_remove_handle(multi.get(), easy.get());
    // Asked before the result is looked at: a stop that arrives just as the transfer completes
    // still makes the download fail with "stopped". On failure the body may hold a part of the
    // document.
    if (stop != nullptr && stop->Stopped()) {
        *error = "stopped";
        return false;
    }
    if (transfer.overCap || result == CURLE_FILESIZE_EXCEEDED) {
        *error = "the document is larger than " + std::to_string(options.maxBodyBytes) + " bytes";
        return false;
    }
    // The error buffer has the more detailed text, but libcurl does not fill it for every error,
    // hence the general text as the second choice.
    if (result != CURLE_OK) {
        *error = curlError[0] != '\0' ? curlError : curl_easy_strerror(result);
        return false;
    }
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
        *error = "HTTP status " + std::to_string(status);
        return false;
    }
    return true;
}

bool DownloadUpdateInfo(const std::string& address, std::string_view installedVersion,
                        const std::string& packageName, const DownloadOptions& options,
                        CDownloadStop* stop, UpdateInfo* info, std::string* error,
                        CUpdateInfoReader::DateFormatter formatDate) {
    *info = UpdateInfo{};
    // Gives the code below a string to write to when the caller passed no error, so no later step
    // has to test for null.
    std::string ignored;
    std::string& why = error != nullptr ? *error : ignored;
    why.clear();
    std::string body;
    if (!FetchDocument(address, options, stop, &body, &why)) {
        return false;
    }
    // The reader is given a pointer into the body and its length, so the body has to stay
    // unchanged until Parse is done.
    CUpdateInfoReader reader(body.data(), body.size(), ParseVersionText(installedVersion),
                             packageName, std::move(formatDate));
    if (!reader.Parse(&info->latestVersion, &info->whatsNew, &info->packageFile, &info->releaseTime,
                      &info->compatibleVersion)) {
        why = "the document cannot be read";
        return false;
    }
    return true;
}

}  // namespace zelk
