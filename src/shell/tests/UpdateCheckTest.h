// The update check's Qt tests (offscreen) against the local HTTPS server: the automatic gate,
// requested checks and what they show, the stop, and the new-version dialog's buttons.
#pragma once

#include <QList>
#include <QObject>
#include <QUrl>

namespace zelk::testing {

// Takes the addresses the program asks the desktop to open.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void Open(const QUrl& url) { opened << url; }
};

class UpdateCheckTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void automaticGate_data();
    void automaticGate();
    void requestedCheckIgnoresTheGateAndShowsWhatIsNew();
    void failedChecksSaySoAndChangeNothing_data();
    void failedChecksSaySoAndChangeNothing();
    void upToDateIsReportedOnlyWhenAsked();
    void cancelAndExitEndAHungDownloadAtOnce();
    void aSecondCheckStopsTheFirst();
    void dontCheckAgainIsWrittenWhicheverButtonCloses();
    void downloadOpensThePageOrStartsTheUpdater();
    void silentModeRunsNoCheck();
    void cleanupTestCase();
};

}  // namespace zelk::testing
