#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cr::utils {

// Files beside the running executable. The executable is found from the process's invocation
// name (its argument 0 exactly as the starter passed it) and, for a name without a slash, the
// PATH search; its real image location is never consulted. None of these functions fails or
// keeps state: an executable that can't be found resolves names against the current directory,
// and a file that can't be read yields empty text. All are safe to call from any thread.

// The largest file ReadTextFile reads: 64 MiB.
inline constexpr std::uint64_t kMaxTextFileSize = std::uint64_t{64} << 20;

// Writes "path: <path>" and a newline to standard output, then returns the whole content of the
// file, bytes unchanged. Empty text when the file can't be opened or read (a missing file, a
// directory, no permission, a read error), when it is not a regular file (a FIFO, a device, also
// through a symbolic link) or when it holds more than kMaxTextFileSize bytes, which callers can't
// tell from an empty file. Blocks on the file system only: never waits for a writer.
std::string ReadTextFile(const std::string& path);

// ReadTextFile(GetConfPath(file)).
std::string ReadConfFile(std::string_view file);

// `fname` unchanged when it counts as absolute (IsAbsoluteName), else the path of "./" + fname
// beside the executable.
std::string GetConfPath(std::string_view fname);

// `fname` unchanged when it counts as absolute, else the executable's directory joined with
// `fname`, lexically cleaned.
std::string GetFilePathBaseExe(std::string_view fname);

// The resolution of GetFilePathBaseExe for a given invocation name and search path (the value
// of PATH); GetFilePathBaseExe passes the process's own. Consults the file system only to test
// candidates for the executable.
std::string ResolveBesideExecutable(std::string_view fname, std::string_view invocation_name,
                                    std::string_view search_path);

// True when `name` is longer than 2 bytes and starts with '/' or has ':' as its second byte.
bool IsAbsoluteName(std::string_view name) noexcept;

// Lexical path cleaning: runs of slashes become one, "." elements go, ".." removes the element
// before it (".." right after the root is dropped, leading ".." of a relative path stay), no
// trailing slash except the root itself, and an empty result becomes ".".
std::string CleanPath(std::string_view path);

// The non-empty parts joined with one slash, then cleaned; empty when both are empty.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace cr::utils
