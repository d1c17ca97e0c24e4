// The process's one thread that follows the store folders with inotify and, when a database
// changed (in this process or any other), has its store set the events of armed handles.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::registry {

class KeyStore;

class ChangeWatcher {
public:
    // Created with its thread on first use; lives as long as the process.
    static ChangeWatcher& Instance();

    // Follows the store's folder from now on. Answers a Windows error number.
    std::uint32_t Follow(const std::shared_ptr<KeyStore>& store);
    // Asks for a check of every store with armed handles.
    void Wake();

private:
    struct Followed {
        int watch;
        std::shared_ptr<KeyStore> store;
    };

    ChangeWatcher();
    void Run();
    // Reads what inotify has; true when a followed database changed (or events were lost).
    bool DrainEvents(std::vector<std::shared_ptr<KeyStore>>* changed);
    void DrainWake();
    bool CheckStores(const std::vector<std::shared_ptr<KeyStore>>& stores);
    std::vector<std::shared_ptr<KeyStore>> AllStores();

    int inotify_;
    int wake_;
    std::mutex lock_;
    std::vector<Followed> followed_;
};

}  // namespace platform::registry
