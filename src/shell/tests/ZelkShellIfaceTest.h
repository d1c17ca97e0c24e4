/*
 * Declares the Qt Test class whose private slots are run as test functions: init before each of
 * them, and a slot ending in _data to supply the rows for the slot named without that ending.
 */
#pragma once

#include <QObject>

namespace zelk::testing {

class ZelkShellIfaceTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void eventTable_data();
    void eventTable();
    void refreshBuildsBothRecordsOfAPair();
    void isPairOpenedRaisesForAnUnknownPort();
    void freePortsAreClamped();
    void addLoopbackUsesSetPairEx();
    void portNotificationDuringReconnectFinishes();
    void anOlderRereadNeverReplacesALaterOne_data();
    void anOlderRereadNeverReplacesALaterOne();
    void unreachableServiceIsShownUntilARereadSucceeds_data();
    void unreachableServiceIsShownUntilARereadSucceeds();
    void lookupsDoNotWaitForTheLibrary();
    void uninitEndsTheApiBeforeTheEventsObjectGoes();
};

}  // namespace zelk::testing
