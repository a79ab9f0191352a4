#include "utils/conf.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/base/fd.h"

namespace cr::utils {
namespace {

// The whole content of `path`, or nothing when it can't be opened or a read fails, when it is
// not a regular file (a FIFO would block the open or the read, a device may never end) or when it
// holds more than kMaxTextFileSize bytes.
std::optional<std::string> ReadAll(const char* path) {
  // Non-blocking, so that opening a FIFO without a writer returns at once; it is refused below.
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string content;
  if (st.st_size > 0) {
    if (static_cast<std::uint64_t>(st.st_size) > kMaxTextFileSize) return std::nullopt;
    content.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return content;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // A file that grows while it is read, or reports no size (/proc), is bounded here.
    if (content.size() + static_cast<std::size_t>(n) > kMaxTextFileSize) return std::nullopt;
    content.append(buf, static_cast<std::size_t>(n));
  }
}

// Argument 0 as the starter passed it: the first NUL-terminated string of the process's
// command line. Empty when the process was started without one.
std::string InvocationName() {
  std::string cmdline = ReadAll("/proc/self/cmdline").value_or("");
  return cmdline.substr(0, cmdline.find('\0'));
}

// An existing file that is not a directory and has at least one execute bit.
bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The executable named by `name`: itself when it holds a slash, else the first match along
// `search_path`. Empty when there is none.
std::string LookPath(std::string_view name, std::string_view search_path) {
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    return IsExecutableFile(path) ? path : std::string();
  }
  for (std::size_t start = 0;;) {
    std::size_t colon = search_path.find(':', start);
    std::string_view entry = search_path.substr(start, colon - start);
    std::string candidate = JoinPath(entry.empty() ? "." : entry, name);
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) return {};
    start = colon + 1;
  }
}

std::string DirOf(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return CleanPath(path.substr(0, slash));
}

}  // namespace

bool IsAbsoluteName(std::string_view name) noexcept {
  return name.size() > 2 && (name[0] == '/' || name[1] == ':');
}

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t leading_dotdots = 0;  // ".." of a relative path that have nothing to remove
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.size() > leading_dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++leading_dotdots;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return {};
  if (dir.empty()) return CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return CleanPath(joined);
}

std::string ResolveBesideExecutable(std::string_view fname, std::string_view invocation_name,
                                    std::string_view search_path) {
  if (IsAbsoluteName(fname)) return std::string(fname);
  return JoinPath(DirOf(LookPath(invocation_name, search_path)), fname);
}

std::string GetFilePathBaseExe(std::string_view fname) {
  if (IsAbsoluteName(fname)) return std::string(fname);
  const char* search_path = std::getenv("PATH");
  return ResolveBesideExecutable(fname, InvocationName(), search_path ? search_path : "");
}

std::string GetConfPath(std::string_view fname) {
  if (IsAbsoluteName(fname)) return std::string(fname);
  return GetFilePathBaseExe(fmt::format("./{}", fname));
}

std::string ReadTextFile(const std::string& path) {
  fmt::print("path: {}\n", path);
  return ReadAll(path.c_str()).value_or("");
}

std::string ReadConfFile(std::string_view file) { return ReadTextFile(GetConfPath(file)); }

}  // namespace cr::utils
