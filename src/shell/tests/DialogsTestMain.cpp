// The dialogs' Qt tests, on the offscreen platform, against the fake API and a registry store in
// a temporary TANDEMIX_ROOT. The first argument names the test class to run (all when absent);
// the rest go to Qt Test.
#include <QApplication>
#include <QTemporaryDir>
#include <QTest>
#include <cstring>

#include "src/shell/DisplayUtils.h"
#include "src/shell/tests/DialogsTest.h"

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir root;
    qputenv("TANDEMIX_ROOT", root.path().toLocal8Bit());
    QApplication application(argc, argv);
    zelk::InitShellResources();

    const char* only = argc > 1 && argv[1][0] != '-' ? argv[1] : nullptr;
    std::vector<char*> rest{argv[0]};
    for (int i = only != nullptr ? 2 : 1; i < argc; ++i) {
        rest.push_back(argv[i]);
    }
    zelk::testing::AddDialogsTest add;
    zelk::testing::PinoutPageTest pinout;
    zelk::testing::PreferencesTest preferences;
    zelk::testing::AboutBoxTest about;
    int failures = 0;
    for (QObject* test : std::initializer_list<QObject*>{&add, &pinout, &preferences, &about}) {
        if (only == nullptr || std::strcmp(test->metaObject()->className(), only) == 0) {
            failures += QTest::qExec(test, static_cast<int>(rest.size()), rest.data());
        }
    }
    return failures == 0 ? 0 : 1;
}
