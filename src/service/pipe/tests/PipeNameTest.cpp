/*
 * Checks how pipe names become socket paths, under a temporary root that every expected path
 * starts with.
 */
#include "src/service/pipe/PipeName.h"

#include <gtest/gtest.h>

#include "src/service/pipe/tests/PipeTesting.h"

namespace okvlib {
namespace {

TEST(PipeName, TheServicePipeIsItsSocketInTheRuntimeFolder) {
    testing::TemporaryRoot root;
    const std::string path = PipePath(kServicePipeName);
    EXPECT_EQ(
        path,
        "\\\\.\\pipe\\\\\\.\\pipe\\{6EB78416-D8E8-4BCF-A95F-1237D9517A62}");  // the prefix twice
    EXPECT_EQ(PipeSocketPath(path), root.Path() + "/run/tandemix/qmzelksrv.sock");

    const struct {
        const char* pipe;
        const char* socket;
    } others[] = {
        {"\\\\.\\pipe\\Other:1", "/run/tandemix/Other:1.sock"},
        {"\\\\.\\pipe\\a/../b c", "/run/tandemix/a_.._b_c.sock"},
        {"\\\\.\\pipe\\", "/run/tandemix/pipe.sock"},
    };
    // Slash and space each turn into an underscore while dots and colons stay, so "a/../b c"
    // becomes the single file name "a_.._b_c". An empty name falls back to "pipe".
    for (const auto& c : others) {
        EXPECT_EQ(PipeSocketPath(c.pipe), root.Path() + c.socket) << c.pipe;
    }
}

}  // namespace
}  // namespace okvlib
