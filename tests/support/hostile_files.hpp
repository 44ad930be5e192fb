#pragma once
// Paths that must never be read as a settings or statistics file: each made
// inside a test directory, with the reason the reader must give for it.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace quorvane::testing {

struct HostileFile {
    std::string name;
    std::function<std::string(const std::string& dir)> make;  // returns the path to read
    std::string reason;                                       // after "cannot read PATH: "
};

// A file of `size` bytes that takes no disk space.
inline std::string sparse_file(const std::string& path, uint64_t size) {
    { std::ofstream create(path, std::ios::binary); }
    std::filesystem::resize_file(path, size);
    return path;
}

// `limit_text` names the reader's bound ("64 MiB"), `limit` is its value in bytes.
inline std::vector<HostileFile> hostile_files(uint64_t limit, const std::string& limit_text) {
    return {
        {"a directory",
         [](const std::string& dir) {
             std::filesystem::create_directory(dir + "/adir");
             return dir + "/adir";
         },
         "is a directory"},
        {"a FIFO without a writer (opening it would block)",
         [](const std::string& dir) {
             const std::string path = dir + "/fifo";
             ::mkfifo(path.c_str(), 0644);
             return path;
         },
         "not a regular file"},
        {"/dev/zero (endless)", [](const std::string&) { return std::string("/dev/zero"); }, "not a regular file"},
        {"a link to /dev/zero",
         [](const std::string& dir) {
             const std::string path = dir + "/zero-link";
             std::filesystem::create_symlink("/dev/zero", path);
             return path;
         },
         "not a regular file"},
        {"a sparse file of 200 GB",
         [](const std::string& dir) { return sparse_file(dir + "/huge", 200ull * 1000 * 1000 * 1000); },
         "larger than " + limit_text},
        {"one byte over the bound",
         [limit](const std::string& dir) { return sparse_file(dir + "/over", limit + 1); },
         "larger than " + limit_text},
        {"below a regular file",
         [](const std::string& dir) {
             std::ofstream(dir + "/plain") << "x";
             return dir + "/plain/below";
         },
         "not a directory"},
    };
}

}  // namespace quorvane::testing
