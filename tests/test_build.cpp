// The build itself: the shared library exports the public C API and nothing of the framework.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <set>
#include <string>

namespace {

std::set<std::string> DefinedDynamicSymbols(const std::string& library) {
    std::set<std::string> names;
    std::string command = "nm -D --defined-only '" + library + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return names;
    std::array<char, 1024> line{};
    while (fgets(line.data(), line.size(), pipe) != nullptr) {
        std::string text(line.data());
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        auto space = text.rfind(' ');
        if (space == std::string::npos)
            continue;
        std::string type = text.substr(0, space);
        std::string name = text.substr(space + 1);
        // Version-node definitions (type A) are linker bookkeeping, not code or data.
        if (type.size() >= 1 && type.back() == 'A')
            continue;
        names.insert(name);
    }
    pclose(pipe);
    return names;
}

TEST(SharedLibrary, ExportsOnlyThePublicApi) {
    const std::string library = std::string(QOR_BINARY_DIR) + "/libqormonitorguestapi.so";
    std::set<std::string> names = DefinedDynamicSymbols(library);
    ASSERT_FALSE(names.empty()) << "cannot read the symbols of " << library;
    const std::set<std::string> c_api = {"RegisterMonitorClientLoginFunc",
                                         "RegisterStartFunc",
                                         "RegisterStopFunc",
                                         "RegisterDisconnectedFunc",
                                         "RegisterSetParameterFunc",
                                         "ConnectToMonitor",
                                         "SendMsg",
                                         "GetApiLastError",
                                         "GetLibraryVersion",
                                         "RegisterConnectedFunc"};
    for (const auto& name : c_api)
        EXPECT_EQ(names.count(name), 1u) << name << " is not exported";
    for (const auto& name : names) {
        if (c_api.count(name) != 0)
            continue;
        // The only C++ symbols allowed out are the two string-encryption helpers.
        bool crypto = name.rfind("_ZN3QOR3API12calc_encrypt", 0) == 0 ||
                      name.rfind("_ZN3QOR3API12calc_decrypt", 0) == 0;
        EXPECT_TRUE(crypto) << "unexpected exported symbol " << name;
    }
}

}  // namespace
