// Overlapped I/O on a device handle whose completions run on the process default pool.
//
// CRequestIo is one operation: its OVERLAPPED and the signal whose buffer holds the data (and
// whose value tells the owner what the operation was). CThreadPoolIo keeps the operations
// started and not yet completed and hands each completion, with its request, to the owner's
// handler on a pool thread (never inside the starting call).
//
// For every operation the owner:
//   1. creates the signal and the request (std::make_shared<CRequestIo<T>>(signal));
//   2. calls AddRequest; when it returns false (stopping, or not started) it starts nothing;
//   3. starts the operation with &request->m_overlapped (platform::ReadDevice, WriteDevice or a
//      driver call on the same device);
//   4. when the start returned ERROR_IO_PENDING, the completion will come through the handler;
//   5. when it failed with anything else, calls Cancel(request, true): the request is dropped and
//      the pool told that no completion will come;
//   6. when it returned ERROR_IO_PENDING but IsStopping() is now true, calls Cancel(request,
//   false).
// Cancel answers true when the operation was cancelled or has already completed and its
// completion is on its way: the handler then receives it (995 when the cancel took effect).
// It answers false for a request that is not listed (already delivered, or never added).
//
// The handler runs without any lock of this object held and may start the next operation.
//
// With RunInline, a completion that arrives on a thread that lets completions run where they
// complete (the driver layer's I/O threads) is handed to the handler right there, with no hop to
// a pool thread. The handler must then not block on anything a thread that waits for the driver
// may hold; it answers kRunOnPool to have that completion handed to a pool thread instead (the
// request stays listed until then). Stop
// cancels everything, waits until every completion has been handled, and refuses new requests
// for good; it must not be called from the handler. The owner keeps the object until Stop returns.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/OkvException.h"
#include "platform/io.h"
#include "platform/text.h"
#include "platform/threadpool.h"
#include "src/service/portengine/BaseThread.h"
#include "src/service/portengine/CallbackHolder.h"
#include "src/service/portengine/PoolTypeName.h"

template <typename T>
struct CRequestIo {
    explicit CRequestIo(T signal) : m_signal(std::move(signal)) {}
    CRequestIo(const CRequestIo&) = delete;
    CRequestIo& operator=(const CRequestIo&) = delete;

    platform::OVERLAPPED m_overlapped{};
    T m_signal;
};

template <typename T>
class CThreadPoolIo : public virtual IBaseThread {
public:
    using Request = CRequestIo<T>;
    using RequestPtr = std::shared_ptr<Request>;
    // (I/O result, the request, bytes transferred, this object, the owner's context).
    using Handler =
        CCallbackHolder<int(std::uint32_t, RequestPtr&, std::uint64_t, CThreadPoolIo*, void*)>;

    CThreadPoolIo(platform::HANDLE file, Handler handler, void* context, QmLoggerPtr logger,
                  std::string name)
        : IBaseThread("CThreadPoolIo", std::move(name), std::move(logger)),
          m_hFile(file),
          m_handler(std::move(handler)),
          m_pContext(context) {}

    ~CThreadPoolIo() override { Stop(); }

    // The handler's answer for a completion it was handed inline and wants run on a pool thread.
    static constexpr int kRunOnPool = -1;

    // Completions are handed to the handler where they complete when that thread allows it;
    // before Start.
    void RunInline(bool on) { m_inline = on; }

    // Creates the completion object on the device; once per object, before the first operation.
    bool Start() override {
        Log(2, Where("Start: (84)").c_str(),
            ": ... create IoCompletionCallback (FileHandle = 0x%s, this = 0x%s)...",
            platform::PointerText(m_hFile).c_str(), platform::PointerText(this).c_str());
        auto io = platform::PoolIo::Create(
            m_hFile,
            [this](platform::PoolIo& self, platform::OVERLAPPED* overlapped, std::uint32_t result,
                   std::uint64_t bytes) { IoCompletionCallback(self, overlapped, result, bytes); },
            nullptr);
        if (io && m_inline) {
            io->SetInlineCallback([this](platform::PoolIo& self, platform::OVERLAPPED* overlapped,
                                         std::uint32_t result, std::uint64_t bytes) {
                return InlineCompletion(self, overlapped, result, bytes);
            });
        }
        if (!io) {
            platform::LastErrorGuard keep;
            Log(0, Where("Start: (89)").c_str(),
                ": Unable to create a new I/O completion object. CreateThreadpoolIo() failed: "
                "FileHandle = 0x%s GLE = %d",
                platform::PointerText(m_hFile).c_str(), static_cast<int>(keep.Saved()));
            return false;
        }
        std::lock_guard guard(m_mutex);
        m_ptpIo = std::move(io);
        return true;
    }

    // Registers an operation the caller is about to start.
    bool AddRequest(const RequestPtr& request) {
        std::lock_guard guard(m_mutex);
        if (m_bStopping != 0 || !m_ptpIo || !request) {
            platform::SetLastError(m_bStopping != 0 ? platform::ERROR_OPERATION_ABORTED
                                                    : platform::ERROR_INVALID_HANDLE);
            return false;
        }
        m_requests.push_back(request);
        m_ptpIo->StartIo();
        return true;
    }

    bool Cancel(const RequestPtr& request, bool bCancelFailedOperations) {
        if (!request) {
            return false;
        }
        platform::OVERLAPPED* overlapped = &request->m_overlapped;
        Log(4, Where("Cancel: (170)").c_str(),
            ": this = 0x%s, m_ptpIo = 0x%s, overlapped = 0x%s, bCancelFailedOperations = %d ...",
            platform::PointerText(this).c_str(), IoText().c_str(),
            platform::PointerText(overlapped).c_str(), bCancelFailedOperations ? 1 : 0);
        std::lock_guard guard(m_mutex);
        if (!IsListed(request)) {
            return false;
        }
        const bool result = platform::CancelDeviceIo(m_hFile, overlapped);
        const std::uint32_t error = platform::GetLastError();
        Log(4, Where("Cancel: (178)").c_str(),
            ": this = 0x%s, m_ptpIo = 0x%s, overlapped = 0x%s. CancelIoEx() -> result: %d, GLE=%d ",
            platform::PointerText(this).c_str(), platform::PointerText(m_ptpIo.get()).c_str(),
            platform::PointerText(overlapped).c_str(), result ? 1 : 0, static_cast<int>(error));
        if (result || error != platform::ERROR_NOT_FOUND) {
            return result;
        }
        // Nothing pending: either the operation never began, or it has completed and its
        // completion has not reached the handler yet. The latter will arrive: keep it listed.
        if (platform::IsIoTaken(m_hFile, overlapped)) {
            platform::SetLastError(platform::ERROR_IO_PENDING);
            return true;
        }
        if (bCancelFailedOperations) {
            m_ptpIo->CancelIo();
            std::erase(m_requests, request);
        }
        platform::SetLastError(error);
        return false;
    }

    // Removes and returns the request listed at that OVERLAPPED, oldest first, or null.
    RequestPtr TakeRequest(const platform::OVERLAPPED* overlapped) {
        std::lock_guard guard(m_mutex);
        for (auto it = m_requests.begin(); it != m_requests.end(); ++it) {
            if (&(*it)->m_overlapped == overlapped) {
                RequestPtr request = std::move(*it);
                m_requests.erase(it);
                return request;
            }
        }
        return nullptr;
    }

    // True while operations are listed.
    bool IsActive() override {
        std::lock_guard guard(m_mutex);
        return !m_requests.empty();
    }

    bool IsStopping() {
        std::lock_guard guard(m_mutex);
        return m_bStopping != 0;
    }

    bool Stop() override {
        std::shared_ptr<platform::PoolIo> io;
        {
            std::lock_guard guard(m_mutex);
            io = m_ptpIo;
        }
        if (!io) {
            return true;
        }
        Log(3, Where("Stop: (115)").c_str(), ": ... (this = 0x%s)...",
            platform::PointerText(this).c_str());
        {
            std::lock_guard guard(m_mutex);
            m_bStopping = 1;
            platform::CancelDeviceIo(m_hFile, nullptr);
        }
        io->WaitForCallbacks(false);
        bool result = false;
        {
            std::lock_guard guard(m_mutex);
            std::vector<RequestPtr> requests = std::move(m_requests);
            m_requests.clear();
            for (RequestPtr& request : requests) {
                platform::OVERLAPPED* overlapped = &request->m_overlapped;
                if (platform::CancelDeviceIo(m_hFile, overlapped) ||
                    platform::GetLastError() != platform::ERROR_NOT_FOUND) {
                    std::uint32_t bytes = 0;
                    result = platform::GetOverlappedResult(m_hFile, overlapped, &bytes, true);
                }
            }
            m_ptpIo.reset();
        }
        io->Close();
        io->WaitForCallbacks(false);  // what was delivered before the close
        Log(3, Where("Stop: (147)").c_str(), ": ... (this = 0x%s)... end.",
            platform::PointerText(this).c_str());
        return result;
    }

protected:
    // A completion on the completing thread: true once handled, false to queue it to the pool.
    bool InlineCompletion(platform::PoolIo&, platform::OVERLAPPED* overlapped, std::uint32_t result,
                          std::uint64_t bytes) {
        RequestPtr request = TakeRequest(overlapped);
        if (!request || m_handler.IsEmpty()) {
            return false;  // the pool's callback logs it
        }
        const int answer = CallHandler(result, request, bytes);
        if (answer != kRunOnPool) {
            return true;
        }
        std::lock_guard guard(m_mutex);
        m_requests.insert(m_requests.begin(), std::move(request));
        return false;
    }

    void IoCompletionCallback(platform::PoolIo& io, platform::OVERLAPPED* overlapped,
                              std::uint32_t result, std::uint64_t bytes) {
        RequestPtr request = TakeRequest(overlapped);
        if (IsLogged(4)) {
            Log(4, Where("IoCompletionCallback: (208)").c_str(),
                ": IoCompletionCallback (this = 0x%s, m_ptpIo = 0x%s, overlapped = 0x%s)...",
                platform::PointerText(this).c_str(), platform::PointerText(&io).c_str(),
                platform::PointerText(overlapped).c_str());
        }
        if (!request) {
            Log(0, Where("IoCompletionCallback: (213)").c_str(),
                "Request: 0x%s not found in the list", platform::PointerText(overlapped).c_str());
            return;
        }
        if (m_handler.IsEmpty()) {
            return;
        }
        CallHandler(result, request, bytes);
    }

private:
    int CallHandler(std::uint32_t result, RequestPtr& request, std::uint64_t bytes) {
        try {
            return m_handler(result, request, bytes, this, m_pContext);
        } catch (COkvException* caught) {
            auto error = okvlib::OwnException(caught);
            Log(0, Where("IoCompletionCallback: ").c_str(),
                "Exception: Error(%u), Module(\"%s\"), Line(%u), Desc(\"%s\")", error->Error,
                error->Module.c_str(), error->Line, error->Desc.c_str());
        } catch (const std::exception& caught) {
            Log(0, Where("IoCompletionCallback: ").c_str(), "Exception: Error(%u) Desc(\"%s\")",
                platform::GetLastError(), caught.what());
        }
        return 0;
    }

    static std::string Where(const char* method) {
        static const std::string prefix = TemplateLocation("CThreadPoolIo", PoolTypeName<T>::Get());
        return prefix + method;
    }
    std::string IoText() {
        std::lock_guard guard(m_mutex);
        return platform::PointerText(m_ptpIo.get());
    }
    bool IsListed(const RequestPtr& request) const {
        for (const auto& listed : m_requests) {
            if (listed == request) {
                return true;
            }
        }
        return false;
    }

    platform::HANDLE m_hFile;
    Handler m_handler;
    void* m_pContext;
    std::shared_ptr<platform::PoolIo> m_ptpIo;
    std::mutex m_mutex;
    // Oldest first; a few at a time, so a list that keeps its room costs less than a node each.
    std::vector<RequestPtr> m_requests;
    std::uint32_t m_bStopping = 0;
    bool m_inline = false;
};
