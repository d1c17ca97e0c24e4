// A COM name that an overlapped virtual port takes over from the device it designated, and gives
// back when the port goes. The device is recorded in the journal before the name changes, so a
// crash in between leaves an entry that the next start settles; the name goes back only to that
// very device (a terminal or adapter that took over its path meanwhile is a stranger).
#pragma once

#include <string>

#include "src/service/portengine/DisplacedNamesJournal.h"

class CDisplacedComName {
public:
    // Takes the name over: when it is defined, journals its target and the device there, then
    // removes the definition. A name whose target is gone is removed and nothing is kept.
    explicit CDisplacedComName(std::string comName, std::string journalKey = kDisplacedNamesKey);
    // Gives the name back if Restore has not run.
    ~CDisplacedComName();
    CDisplacedComName(const CDisplacedComName&) = delete;
    CDisplacedComName& operator=(const CDisplacedComName&) = delete;

    // The name had a live definition and it was taken.
    bool Taken() const { return !entry_.target.empty(); }
    const std::string& SavedTarget() const { return entry_.target; }
    const std::string& ComName() const { return entry_.name; }
    // ERROR_SUCCESS when the journal holds the entry; otherwise a crash would lose it.
    std::uint32_t JournalError() const { return journalError_; }

    // Once the port's own definition is gone (the driver layer removes its link before an unplug
    // returns): defines the name to its old target when the name is free and the device there is
    // still the one it was taken from. Runs once; later calls answer eNothingTaken.
    ENameRestore Restore();

private:
    DisplacedName entry_;
    CDisplacedNamesJournal journal_;
    std::uint32_t journalError_ = 0;
    bool restored_ = false;
};
