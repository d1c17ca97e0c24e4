/*
 * Hands the process arguments and standard streams to RunRegTool and exits with its status.
 */
#include <cstdio>

#include "platform/registry/tool/RegTool.h"

int main(int argc, char** argv) {
    return platform::registry::tool::RunRegTool(argc, argv, stdout, stderr);
}
