#pragma once
// Reading the operator's files (the settings file, the statistics file) safely:
// only regular files of bounded size are read, and nothing is ever opened in a
// way that could block (a FIFO) or read without end (a device such as /dev/zero).

#include <cstddef>
#include <string>

namespace quorvane {

enum class ReadResult { ok, missing, error };

// Reads the whole file at `path` into `out` when it is a regular file (a
// symbolic link to one is followed) of at most `max_bytes`. `missing` only
// when nothing exists at `path`; `error` for anything else that stops the
// read. On `missing` and `error`, `reason` says why in lower case ("not a
// regular file", "larger than 1 MiB", "permission denied") and `out` is
// untouched.
ReadResult read_regular_file(const std::string& path, size_t max_bytes, std::string& out, std::string& reason);

// Why `path` cannot be read as a regular file ("is a directory", "not a
// regular file", "not a directory", "permission denied"), without opening
// it; empty for a regular file and when nothing is there. The size is not
// looked at.
std::string not_readable_reason(const std::string& path);

// The text of errno value `number`, in lower case ("permission denied").
std::string error_text(int number);

// "1 MiB" for 1048576; whole kibibytes or bytes for sizes that are not whole MiB.
std::string size_text(size_t bytes);

}  // namespace quorvane
