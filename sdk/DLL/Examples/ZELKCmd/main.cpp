// zelkcmd: the console utility of Tandemix and the example client of its API library.
#include <string>
#include <vector>

#include "sdk/DLL/Examples/ZELKCmd/ZelkCmd.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    return zelkcmd::RunZelkCmd(args);
}
