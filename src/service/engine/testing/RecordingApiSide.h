// An API side for tests of the product engine: it keeps every notification in order as a short
// text ("Device 1 5 0 [5-6 6-5]", "Enable 0", "General 101", "RefreshAll", "PortState 5") and,
// like the real one, reads the port list back from the engine on a device notification.
#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/text.h"
#include "src/service/engine/ZelkApiSide.h"
#include "src/service/protocol/ApiRecords.h"

namespace tandemix::testing {

class RecordingApiSide : public IZelkApiSide {
public:
    using RecordsReader = std::function<std::vector<protocol::QmZelkPortRecord>()>;

    // Where a device notification reads the port list; none: the notification names no records.
    void SetRecordsReader(RecordsReader reader) { m_reader = std::move(reader); }

    std::vector<std::string> Calls() const {
        std::lock_guard guard(m_lock);
        return m_calls;
    }
    void ClearCalls() {
        std::lock_guard guard(m_lock);
        m_calls.clear();
    }

    void OnRefreshAll() override { Record("RefreshAll"); }
    void OnPortStateChanged(std::uint32_t port) override {
        Record(platform::Format("PortState %u", port));
    }
    // The records of the port and of its partner, selected as the real notification selects
    // them, written "p1-p2" (a physical record "p1P").
    void OnNewPortArrivedOrDisappeared(std::uint32_t change, std::uint32_t port,
                                       std::uint32_t physical) override {
        std::vector<std::string> selected;
        const auto records = m_reader ? m_reader() : std::vector<protocol::QmZelkPortRecord>{};
        auto own = records.begin();
        const auto next = [&](auto from) {
            return std::find_if(from, records.end(),
                                [port](const auto& r) { return r.Pair.PortNo1 == port; });
        };
        own = next(own);
        if (own != records.end() && own->Physical == 1) {
            if (physical == 1) {
                selected.push_back(platform::Format("%uP", port));
            }
            own = next(own + 1);
        }
        if (own != records.end() && own->Physical == 0) {
            selected.push_back(platform::Format("%u-%u", port, own->Pair.PortNo2));
            const std::uint32_t partner = own->Pair.PortNo2;
            const auto other =
                std::find_if(records.begin(), records.end(), [partner](const auto& r) {
                    return partner != 0 && r.Physical == 0 && r.Pair.PortNo1 == partner;
                });
            if (other != records.end()) {
                selected.push_back(platform::Format("%u-%u", partner, other->Pair.PortNo2));
            }
        }
        std::string list;
        for (const auto& text : selected) {
            list += (list.empty() ? "" : " ") + text;
        }
        Record(platform::Format("Device %u %u %u [%s]", change, port, physical, list.c_str()));
    }
    void OnEnableStateChanged(std::uint32_t enabled, std::uint32_t) override {
        Record(platform::Format("Enable %u", enabled));
    }
    void OnGeneralRefresh(std::uint32_t subtype) override {
        Record(platform::Format("General %d", static_cast<int>(subtype)));
    }

private:
    void Record(std::string call) {
        std::lock_guard guard(m_lock);
        m_calls.push_back(std::move(call));
    }

    mutable std::mutex m_lock;
    std::vector<std::string> m_calls;
    RecordsReader m_reader;
};

}  // namespace tandemix::testing
