/*
 * Keeps the counts that tell when an object is idle, and lets a group close many objects together.
 * Queue raises queued_ and hands the task to PoolCore; WaitForCallbacks sleeps on idle_ until the
 * queued and running counts and the subclass's expectations allow it to return. Close goes through
 * the virtual CloseObject, then leaves the group. The group holds members strongly while they
 * point back weakly. PoolWork is the plainest subclass: Submit queues a task and Run calls the
 * callback.
 */
#include "platform/threadpool.h"
#include "platform/threadpool/PoolCore.h"

namespace platform {

using pool_detail::Task;

namespace {

std::shared_ptr<ThreadPool> PoolOf(const CallbackEnvironment* environment) {
    if (environment != nullptr && environment->pool) {
        return environment->pool;
    }
    return ThreadPool::Default();
}

}  // namespace

PoolObject::PoolObject(const CallbackEnvironment* environment)
    : pool_(PoolOf(environment)),
      core_(pool_->core_.get()),
      group_(environment != nullptr ? environment->cleanupGroup : nullptr),
      inGroup_(environment != nullptr && environment->cleanupGroup != nullptr),
      cleanupCancel_(environment != nullptr ? environment->cleanupCancel : nullptr) {}

PoolObject::~PoolObject() = default;

// Needs an owning shared pointer, so Create calls it after construction. inGroup_ separates an
// environment without a group, which succeeds, from a group that has since gone, which fails.
bool PoolObject::JoinGroup() {
    if (!inGroup_) {
        return true;
    }
    auto group = group_.lock();
    if (!group || !group->Add(shared_from_this())) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

bool PoolObject::QueueLocked(Task&& task, bool& wake) {
    if (closed_) {
        return false;
    }
    ++queued_;
    wake = core_->EnqueueLocked(std::move(task));
    return true;
}

void PoolObject::WakeWorker() {
    core_->WakeOne();
}

bool PoolObject::Queue(Task&& task) {
    bool wake = false;
    bool queued;
    {
        std::lock_guard guard(core_->mutex);
        queued = QueueLocked(std::move(task), wake);
    }
    if (wake) {
        WakeWorker();
    }
    return queued;
}

std::vector<Task> PoolObject::TakeQueuedLocked() {
    auto taken = core_->RemoveTasksLocked(this);
    // Without this, WaitForCallbacks would wait for tasks that will not run.
    queued_ -= static_cast<std::uint32_t>(taken.size());
    return taken;
}

std::uint32_t PoolObject::CloseDroppingQueued() {
    {
        std::lock_guard guard(core_->mutex);
        // Makes MarkClosedLocked, reached through Close, collect the queue under the same lock
        // hold that sets closed_. With three tasks queued, the result is 3.
        dropQueuedOnClose_ = true;
    }
    Close();
    std::vector<Task> dropped;
    {
        std::lock_guard guard(core_->mutex);
        dropped = std::move(droppedOnClose_);
        droppedOnClose_.clear();
    }
    return static_cast<std::uint32_t>(dropped.size());  // the dropped tasks go here, unlocked
}

std::uint32_t PoolObject::WaitForCallbacks(bool cancelPending) {
    std::vector<Task> dropped;
    {
        std::unique_lock lock(core_->mutex);
        if (cancelPending) {
            dropped = TakeQueuedLocked();
        }
        // Inside one of the object's own callbacks running_ includes the caller, so a count of 1
        // is enough there; from elsewhere it must reach 0.
        const std::uint32_t self = pool_detail::CurrentObject() == this ? 1 : 0;
        idle_.wait(lock, [&] { return queued_ == 0 && running_ <= self && !ExpectsMoreLocked(); });
    }
    return static_cast<std::uint32_t>(dropped.size());  // the dropped tasks go here, unlocked
}

void PoolObject::EndRunLocked() {
    --running_;
    // Notifies even above zero: when running_ falls from 2 to 1, a waiter inside the remaining
    // callback may return.
    idle_.notify_all();
}

void PoolObject::MarkClosedLocked() {
    closed_ = true;
    if (dropQueuedOnClose_) {
        for (auto& task : TakeQueuedLocked()) {
            droppedOnClose_.push_back(std::move(task));
        }
    }
    // Closing alone can satisfy a waiter, since PoolIo expects no more once closed_ is set.
    idle_.notify_all();
}

void PoolObject::CloseObject() {
    std::lock_guard guard(core_->mutex);
    MarkClosedLocked();
}

void PoolObject::Close() {
    const auto self = weak_from_this().lock();  // the group may hold the last other reference
    CloseObject();
    if (auto group = group_.lock()) {
        group->Remove(this);
    }
}

bool PoolObject::IsClosed() const {
    std::lock_guard guard(core_->mutex);
    return closed_;
}

std::shared_ptr<CleanupGroup> CleanupGroup::Create() {
    SetLastError(ERROR_SUCCESS);
    return std::shared_ptr<CleanupGroup>(new CleanupGroup);
}

CleanupGroup::~CleanupGroup() {
    // No weak pointer can reach the group by now, so members closed here do not call Remove.
    Close();
}

bool CleanupGroup::Add(const std::shared_ptr<PoolObject>& member) {
    std::lock_guard guard(mutex_);
    if (closed_) {
        return false;
    }
    members_.emplace(member.get(), member);
    return true;
}

// Finding nothing is normal: CloseMembers empties the map before it closes the members, whose
// Close then calls here.
void CleanupGroup::Remove(const PoolObject* member) {
    std::shared_ptr<PoolObject> removed;  // released after the lock
    std::lock_guard guard(mutex_);
    const auto it = members_.find(member);
    if (it != members_.end()) {
        removed = std::move(it->second);
        members_.erase(it);
    }
}

void CleanupGroup::CloseMembers(bool cancelPending) {
    // Repeats until a pass finds the map empty, because callbacks still running may add members.
    for (;;) {
        std::vector<std::shared_ptr<PoolObject>> batch;
        {
            std::lock_guard guard(mutex_);
            for (auto& [key, member] : members_) {
                // Moved out so that mutex_ is free when Close calls Remove, which locks it.
                batch.push_back(std::move(member));
            }
            members_.clear();
        }
        if (batch.empty()) {
            return;
        }
        // Every member is closed, and for a cancelling close its queue emptied, before any member
        // is waited for: a pool thread a wait frees must find nothing of the group left to run.
        std::vector<std::uint32_t> dropped(batch.size(), 0);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (cancelPending) {
                dropped[i] = batch[i]->CloseDroppingQueued();
            } else {
                batch[i]->Close();
            }
        }
        for (std::size_t i = 0; i < batch.size(); ++i) {
            batch[i]->WaitForCallbacks(false);
            // Called once for the member however many tasks were dropped: 3 dropped still means
            // one call.
            if (dropped[i] != 0 && batch[i]->cleanupCancel_) {
                batch[i]->cleanupCancel_();
            }
        }
    }
}

void CleanupGroup::Close() {
    // The group still takes members during this round, so running callbacks can go on creating
    // objects until they end.
    CloseMembers(false);
    {
        std::lock_guard guard(mutex_);
        closed_ = true;
    }
    CloseMembers(false);  // any that joined while the first round ran
}

std::size_t CleanupGroup::MemberCount() const {
    std::lock_guard guard(mutex_);
    return members_.size();
}

PoolWork::PoolWork(Callback callback, const CallbackEnvironment* environment)
    : PoolObject(environment), callback_(std::move(callback)) {}

PoolWork::~PoolWork() = default;

std::shared_ptr<PoolWork> PoolWork::Create(Callback callback,
                                           const CallbackEnvironment* environment) {
    if (!callback) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::shared_ptr<PoolWork> work(new PoolWork(std::move(callback), environment));
    if (!work->JoinGroup()) {
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return work;
}

void PoolWork::Submit() {
    Queue(Task{shared_from_this()});
}

void PoolWork::Run(const Task&) {
    callback_(*this);
}

}  // namespace platform
