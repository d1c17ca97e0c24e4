// A work queue: a FIFO of uniquely owned items with one handler, drained on the service pool.
// A pool work item is submitted only when no worker is active, and the worker handles the whole
// queue, one item at a time in push order, before it ends; nothing runs while the queue is idle.
//
//   CWorkQueuePool<std::unique_ptr<PortInfo>> queue(
//       std::bind(&Port::NotifyPortStatusChangeHandler, port, std::placeholders::_1), logger,
//       "Virtual port info notify", &g_pThreadPool->m_tpEnvironment);
//   queue.Start();
//   auto item = std::make_unique<PortInfo>(info);
//   if (!queue.Push(item)) ... item is still the caller's when the queue is stopped
//
// Push answers false also when the work item could not be made; the item then stays queued and
// the next successful Push hands it to its worker first. Stop refuses new items and waits until
// the worker has drained the queue; StopForce waits only for the item in hand and leaves the rest
// queued. Neither may be called from the handler. The handler may push into the same queue; an
// exception it throws is logged and the worker goes on with the next item.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <string>

#include "common/OkvException.h"
#include "platform/threadpool.h"
#include "src/service/portengine/BaseThread.h"
#include "src/service/portengine/CallbackHolder.h"
#include "src/service/portengine/PoolTypeName.h"

template <typename T>
class CWorkQueuePool : public virtual IBaseThread {
public:
    // Throws COkvException (last error) for an empty handler.
    CWorkQueuePool(CCallbackHolder<int(T&)> handler, QmLoggerPtr logger, std::string name,
                   const platform::CallbackEnvironment* environment)
        : IBaseThread("CWorkQueuePool", std::move(name), std::move(logger)),
          m_handler(std::move(handler)),
          m_pEnvironment(environment) {
        Log(3, Where("CWorkQueuePool: (40)").c_str(), " %s: Constructor start...",
            GetDescription().c_str());
        if (m_handler.IsEmpty()) {
            throw new COkvException("WorkQueuePool", 43, "");
        }
        Log(3, Where("CWorkQueuePool: (45)").c_str(), " %s: Constructor end",
            GetDescription().c_str());
    }

    ~CWorkQueuePool() override { Stop(); }

    bool Start() override {
        std::lock_guard guard(m_mutex);
        if (m_bStopped == 0) {
            return false;
        }
        m_bStopped = 0;
        m_bStopForce = false;
        return true;
    }

    bool IsActive() override {
        std::lock_guard guard(m_mutex);
        return m_bStopped == 0;
    }

    bool Push(T& item) {
        {
            std::lock_guard guard(m_mutex);
            if (m_bStopped != 0) {
                return false;
            }
            m_queue.push_back(std::move(item));
            if (m_bWorkerActive != 0) {
                return true;
            }
            m_bWorkerActive = 1;
        }
        if (CreateWorkPtp()) {
            return true;
        }
        std::lock_guard guard(m_mutex);
        m_bWorkerActive = 0;
        m_cvIdle.notify_all();  // a Stop may be waiting for this worker that never came
        return false;
    }

    bool Stop() override {
        std::unique_lock guard(m_mutex);
        if (m_bStopped != 0) {
            return true;
        }
        m_bStopped = 1;
        m_cvIdle.wait(guard, [this] { return m_bWorkerActive == 0 && m_nCallbacks == 0; });
        return true;
    }

    bool StopForce() {
        m_bStopForce = true;
        return Stop();
    }

    bool CreateWorkPtp() {
        auto work = platform::PoolWork::Create(
            [this](platform::PoolWork& self) { WorkCallback(self); }, m_pEnvironment);
        if (!work) {
            platform::LastErrorGuard keep;
            Log(0, Where("CreateWorkPtp: (118)").c_str(), "CreateThreadpoolWork() failed. GLE=%d",
                static_cast<int>(keep.Saved()));
            return false;
        }
        work->Submit();  // one work item serves one burst; its callback closes it
        return true;
    }

    void WorkCallback(platform::PoolWork& work) {
        ++m_nCallbacks;
        try {
            QueueProcessingThread();
        } catch (const std::exception& caught) {
            Log(0, Where("WorkCallback: (184)").c_str(), "Exception => Descr: \"%s\"",
                caught.what());
        } catch (COkvException* caught) {
            auto error = okvlib::OwnException(caught);
            Log(0, Where("WorkCallback: (188)").c_str(),
                "Exception => Error (%d), Module: \"%s\" (%d). %s", static_cast<int>(error->Error),
                error->Module.c_str(), static_cast<int>(error->Line), error->Desc.c_str());
        }
        {
            std::lock_guard guard(m_mutex);
            --m_nCallbacks;
            m_cvIdle.notify_all();
        }
        work.Close();
    }

    void QueueProcessingThread() {
        for (;;) {
            T item;
            {
                std::lock_guard guard(m_mutex);
                if ((m_bStopped != 0 && m_bStopForce) || m_queue.empty()) {
                    m_bWorkerActive = 0;
                    m_cvIdle.notify_all();
                    return;
                }
                item = std::move(m_queue.front());
                m_queue.pop_front();
            }
            Handle(item);
        }
    }

private:
    static std::string Where(const char* method) {
        static const std::string prefix =
            TemplateLocation("CWorkQueuePool", PoolTypeName<T>::Get());
        return prefix + method;
    }

    // One item; it is deleted afterwards unless the handler took it over.
    void Handle(T& item) {
        try {
            m_handler(item);
        } catch (COkvException* caught) {
            auto error = okvlib::OwnException(caught);
            Log(0, Where("QueueProcessingThread: (157)").c_str(),
                "Exception => Error (%d), Module: \"%s\" (%d). %s", static_cast<int>(error->Error),
                error->Module.c_str(), static_cast<int>(error->Line), error->Desc.c_str());
        } catch (const std::exception& caught) {
            Log(0, Where("QueueProcessingThread: (163)").c_str(), "Exception => Descr: \"%s\"",
                caught.what());
        }
    }

    CCallbackHolder<int(T&)> m_handler;
    std::mutex m_mutex;
    std::deque<T> m_queue;
    std::uint32_t m_bStopped = 1;
    std::uint32_t m_bWorkerActive = 0;
    std::atomic<std::uint32_t> m_nCallbacks{0};
    std::atomic<bool> m_bStopForce{false};
    std::condition_variable m_cvIdle;
    const platform::CallbackEnvironment* m_pEnvironment;
};
