/*
 * Declares four QObject test classes that the test main runs in turn on one QApplication, adding
 * up their failures. Qt Test finds tests through the private slots, so a function moved out of
 * them no longer runs.
 */
#pragma once

#include <QObject>

namespace zelk::testing {

// Selected by the full name zelk::testing::AddDialogsTest, since className() includes the
// namespace.
class AddDialogsTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this before each test function, and again before each data row.
    void init();
    void proposals_data();
    void proposals();
    void listsExcludeEachOther();
    void vanishedChoicesNeverMeet();
    void advancedKeepsOrCopiesValues_data();
    void advancedKeepsOrCopiesValues();
    void addPairThroughTheFrame();
};

class PinoutPageTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void handshakeChoices_data();
    void handshakeChoices();
    void everyPictureIsDrawnAndDistinct();
    void propertiesApplyOnlyOnOk_data();
    void propertiesApplyOnlyOnOk();
    void failedApplyShowsItsBox();
};

class PreferencesTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void preferences_data();
    void preferences();
    void refusedMachineWriteIsShown();
    void serviceDownKeepsTheChoice();
    void applyButtonFollowsChanges();
    void administrator_data();
    void administrator();
};

class AboutBoxTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test pairs this with linksHandTheirAddress() by the _data suffix; renaming one alone
    // breaks the link.
    void linksHandTheirAddress_data();
    void linksHandTheirAddress();
    void emptyAddressDoesNothing();
    void hoverUnderlines();
    void checkButtonRunsTheUpdateHook();
};

}  // namespace zelk::testing
