#ifndef CHILDMAIN_H
#define CHILDMAIN_H

#include <QCoreApplication>
#include <QtTest>

// The main of a test program that is also its own child process: with the
// environment variable set it runs child(argc, argv) instead of the tests.
#define VANTREL_TEST_MAIN_WITH_CHILD(TestClass, variable, child)                                                     \
    int main(int argc, char *argv[])                                                                                 \
    {                                                                                                                \
        if (qEnvironmentVariableIsSet(variable))                                                                     \
            return child(argc, argv);                                                                                \
        QCoreApplication app(argc, argv);                                                                            \
        TestClass test;                                                                                              \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                   \
        return QTest::qExec(&test, argc, argv);                                                                      \
    }

#endif // CHILDMAIN_H
