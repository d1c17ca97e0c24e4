// The manager's Qt tests, on the offscreen platform, against the fake API and a registry store in
// a temporary TANDEMIX_ROOT. The first argument names the test class to run (all when absent);
// the rest go to Qt Test.
#include <QApplication>
#include <QTemporaryDir>
#include <QTest>
#include <cstring>

#include "src/shell/DisplayUtils.h"
#include "src/shell/tests/MainFrameTest.h"
#include "src/shell/tests/ZelkShellIfaceTest.h"

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir root;
    qputenv("TANDEMIX_ROOT", root.path().toLocal8Bit());
    QApplication application(argc, argv);
    zelk::InitShellResources();

    const char* only = argc > 1 && argv[1][0] != '-' ? argv[1] : nullptr;
    int qtArgc = argc;
    char** qtArgv = argv;
    std::vector<char*> rest;
    if (only != nullptr) {
        rest.push_back(argv[0]);
        for (int i = 2; i < argc; ++i) {
            rest.push_back(argv[i]);
        }
        qtArgc = static_cast<int>(rest.size());
        qtArgv = rest.data();
    }
    zelk::testing::ZelkShellIfaceTest model;
    zelk::testing::MainFrameTest frame;
    zelk::testing::ProgramSettingsTest settings;
    int failures = 0;
    for (QObject* test : std::initializer_list<QObject*>{&model, &frame, &settings}) {
        if (only == nullptr || std::strcmp(test->metaObject()->className(), only) == 0) {
            failures += QTest::qExec(test, qtArgc, qtArgv);
        }
    }
    return failures == 0 ? 0 : 1;
}
