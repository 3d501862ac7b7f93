#include <gtest/gtest.h>
#include <QCoreApplication>
#include <cstdio>

int main(int argc, char **argv)
{
    // Log lines go to stdout; keep them in order with gtest's own output.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
