/*
 * Declares two Qt Test classes whose private slots are the tests. Qt Test runs the slots in
 * declaration order, calls init() before each test function and again before each data row, and
 * takes the rows of a slot from the one with the same name and _data at its end.
 */
#pragma once

#include <QObject>

namespace zelk::testing {

class MainFrameTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void treeTextsAndIcons_data();
    void treeTextsAndIcons();
    void selectionIsKeptAcrossARebuild();
    void itemDataHoldsBothNumbers();
    void refreshPortPatchesOrDeletesOneItem();
    void removeWithTheRootSelectedIsRemoveAll();
    void removeAPair();
    void disableWhileAPortIsOpenChangesNothing();
    void toggleImageFollowsTheEnableState();
    void aStoppedServiceIsShownUntilItIsBack();
    void missingHelpShowsItsBox();
    void sizeRestoreKeepsTheMinimum_data();
    void sizeRestoreKeepsTheMinimum();
    void closeOnlyHides();
};

class ProgramSettingsTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void checkForNewVersionPrecedence_data();
    void checkForNewVersionPrecedence();
    void userWriteStoresTheValue();
    void machineWideWrite();
    void maxPortNo_data();
    void maxPortNo();
    void switches_data();
    void switches();
};

}  // namespace zelk::testing
