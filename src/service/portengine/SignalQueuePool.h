// An ordered signal queue: a FIFO of signals drained by one pool worker (CPoolThread<int>).
// Signals of one queue are handled one at a time in push order; different queues run in
// parallel on the pool. No lock is held while the handler runs, so a handler may push to any
// queue, its own included, and may block on another queue's result (the pool grows for it).
//
//   auto queue = std::make_unique<CSignalQueuePool<SignalPtr>>(
//       std::bind(&Port::SignalHandler, port, std::placeholders::_1), logger, "Virtual port event",
//       &g_pThreadPool->m_tpEnvironment);
//   if (!queue->Start()) ... the queue does not run: report it
//   auto signal = std::make_shared<VirtualPortSignal>(ePortSignal_Unplug);
//   auto result = signal->m_result.get_future();
//   queue->Push(signal);
//   result.get();
//
// Push does not look at the state: a signal pushed while the queue is stopped waits for the next
// Start. Stop lets the worker finish everything queued (also what is pushed meanwhile);
// StopForce lets it finish the signal in hand and leaves the rest queued; destroying the queue
// drops what is left (its senders' waits end with a broken promise). A handler that throws has
// its own signal dropped; the signals behind it are still handled.
#pragma once

#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "common/OkvException.h"
#include "src/service/portengine/PoolThread.h"
#include "src/service/portengine/PoolTypeName.h"

template <typename T>
class CSignalQueuePool : public virtual IBaseThread, public virtual CPoolThread<int> {
public:
    CSignalQueuePool(CCallbackHolder<int(T&)> handler, QmLoggerPtr logger, std::string name,
                     const platform::CallbackEnvironment* environment)
        : IBaseThread("CSignalQueuePool", name, logger),
          CPoolThread<int>(
              CCallbackHolder<int(void*)>::FromMember(this, &CSignalQueuePool::SignalProcessing),
              nullptr, 0, name, environment, logger),
          m_handler(std::move(handler)) {
        if (IsLogged(4)) {
            Log(4, Where("CSignalQueuePool: (40)").c_str(), " %s: Constructor start...",
                GetDescription().c_str());
            Log(4, Where("CSignalQueuePool: (42)").c_str(), " %s: Constructor end",
                GetDescription().c_str());
        }
    }

    ~CSignalQueuePool() override { CPoolThread<int>::Stop(); }

    bool IsActive() override { return CPoolThread<int>::IsActive(); }
    bool Start() override { return CPoolThread<int>::Start(); }
    bool Stop() override { return CPoolThread<int>::Stop(); }

    // Queues a copy of the pointer and wakes the worker; false when the worker could not be woken.
    // A signal that joins signals not yet taken needs no wake of its own: the wake that the first
    // of them gave is still to come, or its run has yet to take the queue.
    bool Push(T& signal) {
        bool first;
        {
            std::lock_guard guard(m_mutex);
            first = m_queue.empty();
            m_queue.push_back(signal);
        }
        if (!first) {
            return true;
        }
        return m_hEvent.IsValid() && platform::SetEventObject(m_hEvent.Get());
    }

    // One run of the worker.
    int SignalProcessing(void*) {
        if (IsLogged(4)) {
            Log(4, Where("SignalProcessing: (75)").c_str(), "%s: begin...",
                GetDescription().c_str());
        }
        for (;;) {
            if (m_bStopForce) {
                Log(4, Where("SignalProcessing: (81)").c_str(), "Stop force. Exit...");
                break;
            }
            std::deque<T> batch;
            {
                std::lock_guard guard(m_mutex);
                if (m_queue.empty()) {
                    break;
                }
                batch.swap(m_queue);
            }
            while (!batch.empty()) {
                Handle(batch.front());
                batch.pop_front();
            }
        }
        if (IsLogged(4)) {
            Log(4, Where("SignalProcessing: (99)").c_str(), "%s: End.", GetDescription().c_str());
        }
        return 1;
    }

private:
    static std::string Where(const char* method) {
        static const std::string prefix =
            TemplateLocation("CSignalQueuePool", PoolTypeName<T>::Get());
        return prefix + method;
    }

    // One signal; what it throws is logged and ends only that signal.
    void Handle(T& signal) {
        if (m_handler.IsEmpty()) {
            return;
        }
        try {
            m_handler(signal);
        } catch (COkvException* caught) {
            auto error = okvlib::OwnException(caught);
            Log(0, Where("SignalProcessing: ").c_str(),
                "Exception: Error(%u), Module(\"%s\"), Line(%u), Desc(\"%s\")", error->Error,
                error->Module.c_str(), error->Line, error->Desc.c_str());
        } catch (const std::exception& caught) {
            Log(0, Where("SignalProcessing: ").c_str(), "Exception: Error(%u) Desc(\"%s\")",
                platform::GetLastError(), caught.what());
        }
    }

    CCallbackHolder<int(T&)> m_handler;
    std::mutex m_mutex;
    std::deque<T> m_queue;
};
