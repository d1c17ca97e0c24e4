#include "src/service/portengine/DisplacedComName.h"

#include "platform/driver/DosNames.h"
#include "platform/errors.h"

CDisplacedComName::CDisplacedComName(std::string comName, std::string journalKey)
    : entry_{std::move(comName), {}, {}}, journal_(std::move(journalKey)) {
    std::string target;
    if (platform::QueryDosName(entry_.name.c_str(), target) == 0) {
        return;  // free: nothing to take
    }
    platform::devices::DeviceIdentity identity;
    if (platform::devices::IdentifyDevice(target, identity) != platform::ERROR_SUCCESS) {
        // A name that leads nowhere is dropped, never kept for a later device of that path.
        platform::DefineDosDevice(
            platform::DDD_REMOVE_DEFINITION | platform::DDD_EXACT_MATCH_ON_REMOVE,
            entry_.name.c_str(), target.c_str());
        return;
    }
    const DisplacedName entry{entry_.name, target, identity};
    journalError_ = journal_.Record(entry);
    if (!platform::DefineDosDevice(
            platform::DDD_REMOVE_DEFINITION | platform::DDD_EXACT_MATCH_ON_REMOVE,
            entry_.name.c_str(), target.c_str())) {
        journal_.Forget(entry_.name);  // the name changed under us: it is not ours to give back
        return;
    }
    entry_ = entry;
}

CDisplacedComName::~CDisplacedComName() {
    Restore();
}

ENameRestore CDisplacedComName::Restore() {
    if (restored_ || !Taken()) {
        return ENameRestore::eNothingTaken;
    }
    restored_ = true;
    const ENameRestore result = RestoreDisplacedName(entry_);
    if (result != ENameRestore::eFailed) {
        journal_.Forget(entry_.name);
    }
    return result;
}
