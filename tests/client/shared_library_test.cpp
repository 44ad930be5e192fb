// The shared library as an engine's plugin layer uses it: loaded with
// dlopen, it exports the C API alone, and dlclose unmaps it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "quorvane_client.h"

namespace {

// Searches the process's own memory map, one mapping per line, for the name as a plain substring.
// If the maps file cannot be opened the loop reads nothing and the answer is false.
bool mapped(const std::string& name) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(name) != std::string::npos) return true;
    }
    return false;
}

TEST(ClientSharedLibrary, ExportsTheCApiAloneAndUnloads) {
    const std::string path = QV_CLIENT_SHARED_LIBRARY;
    const std::string file = path.substr(path.rfind('/') + 1);
    // If the library were already mapped, the checks after dlopen and dlclose would prove nothing.
    ASSERT_FALSE(mapped(file));
    // RTLD_NOW resolves undefined functions during this call, so a missing dependency fails here
    // and not at a first call. RTLD_LOCAL keeps the names out of the global scope, which leaves
    // dlsym as the way to reach them.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    EXPECT_TRUE(mapped(file));
    {
        auto version = reinterpret_cast<uint32_t (*)()>(dlsym(handle, "qvc_version"));
        auto config_init = reinterpret_cast<void (*)(qvc_config*)>(dlsym(handle, "qvc_config_init"));
        auto create = reinterpret_cast<qvc_client* (*)(const qvc_config*)>(dlsym(handle, "qvc_create"));
        auto join = reinterpret_cast<int (*)(qvc_client*, const char*, const char*, uint64_t)>(dlsym(handle, "qvc_join"));
        auto destroy = reinterpret_cast<void (*)(qvc_client*)>(dlsym(handle, "qvc_destroy"));
        ASSERT_TRUE(version && config_init && create && join && destroy);
        EXPECT_EQ(version(), static_cast<uint32_t>(QVC_VERSION));
        qvc_config c;
        config_init(&c);
        c.server = qvc_endpoint{0x7F000001, 47200};
        qvc_client* client = create(&c);
        ASSERT_NE(client, nullptr);
        // This test starts no server, so QVC_OK means that the request was accepted, not that a
        // room was joined.
        EXPECT_EQ(join(client, "ABCDEF", "pw", 0), QVC_OK);
        destroy(client);
    }
    EXPECT_EQ(dlclose(handle), 0);
    // dlclose may return 0 and still leave the library mapped, so the memory map is asked as well.
    EXPECT_FALSE(mapped(file)) << "something (a STB_GNU_UNIQUE symbol?) keeps the library loaded";

    // Its dynamic symbol table defines the header's functions and nothing else.
    std::ifstream header(QV_SOURCE_DIR "/src/client/include/quorvane_client.h");
    std::stringstream text;
    text << header.rdbuf();
    const std::string h = text.str();
    std::set<std::string> declared;
    // Neither ";" nor "(" may stand between QVC_API and the name, so a match cannot run on into
    // the next declaration.
    const std::regex declaration(R"(QVC_API[^;(]*\b(qvc_\w+)\s*\()");
    for (auto it = std::sregex_iterator(h.begin(), h.end(), declaration); it != std::sregex_iterator(); ++it) {
        declared.insert((*it)[1]);
    }
    ASSERT_GT(declared.size(), 30u);
    FILE* nm = popen(("nm -D --defined-only " + path + " 2>/dev/null").c_str(), "r");
    ASSERT_NE(nm, nullptr);
    char line[512];
    std::set<std::string> others;
    std::set<std::string> api;
    while (std::fgets(line, sizeof line, nm)) {
        std::string s(line);
        s.erase(s.find_last_not_of("\n") + 1);
        std::string name = s.substr(s.rfind(' ') + 1);
        name = name.substr(0, name.find('@'));  // the version node: qvc_create@@QUORVANE_CLIENT_1.0
        // nm prints 16 hex digits and a space before the type letter: in "0000000000001139 T
        // qvc_create" index 17 is "T", and the name follows the last space.
        const char type = s.size() > 17 ? s[17] : '?';
        if (name.rfind("qvc_", 0) == 0) api.insert(name);
        else if (type != 'A') others.insert(name);  // the version node
        EXPECT_NE(type, 'u') << name << " is a unique symbol";
    }
    pclose(nm);
    EXPECT_EQ(api, declared);
    EXPECT_TRUE(others.empty()) << *others.begin();
}

}  // namespace
