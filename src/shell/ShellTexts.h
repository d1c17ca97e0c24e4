// The manager's user-visible texts: one table from text id to its English text. String ids are
// those of the string table; menu labels have ids of their own (kMenu...).
#pragma once

#include <QString>
#include <cstdint>

namespace zelk {

// Texts of the string table used by more than one window.
enum TextId : std::uint32_t {
    kTextApiNotLoaded = 32774,
    kTextNotWindowsNt = 61217,
    kTextMyComputer = 61224,
    kTextVirtualConnection = 61225,
    kTextComName = 61234,
    kTextAskRemovePair = 61235,
    kTextCannotAddPair = 61236,
    kTextCannotRemovePair = 61237,
    kTextAskRemoveAll = 61241,
    kTextCannotEnable = 61250,
    kTextPairInUse = 61253,
    kTextCannotDisable = 61254,
    kTextRemoveAllInUse = 61255,
    kTextDisabledSuffix = 61256,
    kTextCannotAddPort = 61259,
    kTextLoopback = 61261,
    kTextComNameOverlapped = 61263,
    kTextLoopbackOverlapped = 61265,
    kTextNewerVersionAvailable = 62217,
    kTextErrorDetails = 62259,
    kTextIncompatibleService = 62260,
    kTextCannotStart = 62262,
    kTextUpToDate = 62271,
    kTextCannotConnect = 62272,
    kTextCannotOpenHelp = 62273,
    kTextTroubleshooting = 62282,
    kTextServiceReason = 62283,
    kTextNotInitialised = 62398,
    kTextServiceNotRunning = 62399,
    kTextVersionIncompatible = 62436,
    kTextVersionMismatch = 62437,
};

// Ids of the menu labels (menus are English only and have no string-table entries).
enum MenuTextId : std::uint32_t {
    kMenuProgram = 1,
    kMenuPort,
    kMenuSettings,
    kMenuHelp,
    kMenuContext,
    kMenuCheckNewVersion,
    kMenuExit,
    kMenuAddPair,
    kMenuAddLoopback,
    kMenuRemove,
    kMenuRemoveAll,
    kMenuProperties,
    kMenuPortsEnabled,
    kMenuPortsDisabled,
    kMenuPreferences,
    kMenuContents,
    kMenuOnlineForum,
    kMenuOnTheWeb,
    kMenuAbout,
};

// The product name: caption of every box, part of the window caption and the settings key.
inline constexpr char kProductName[] = "Tandemix";

// The text of a string-table id; an empty text for an unknown id.
QString ShellText(std::uint32_t id);
// The first part of a command prompt (before the line break): the button text.
QString CommandText(std::uint32_t id);
// The second part of a command prompt: the tooltip.
QString CommandTip(std::uint32_t id);
// A menu label.
QString MenuText(MenuTextId id);

}  // namespace zelk
