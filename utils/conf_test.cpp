#include "utils/conf.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace cr::utils {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, std::string_view content, fs::perms perms) {
  std::ofstream(path, std::ios::binary) << content;
  fs::permissions(path, perms);
}

// A scratch tree that is also the current directory while the test runs:
//   bin/svc (executable), bin/plain (not executable), bin/dir/ (a directory),
//   usr/svc -> ../bin/svc, dirs/svc/ (a directory), noexec/svc (not executable).
class ExeTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("conf_test_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    for (const char* d : {"bin/dir", "usr", "dirs/svc", "noexec"}) {
      fs::create_directories(root_ / d);
    }
    const auto exec = fs::perms::owner_all | fs::perms::group_exec;
    writeFile(root_ / "bin/svc", "#!/bin/sh\n", exec);
    writeFile(root_ / "bin/plain", "", fs::perms::owner_read | fs::perms::owner_write);
    writeFile(root_ / "noexec/svc", "", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink("../bin/svc", root_ / "usr/svc");
    old_cwd_ = fs::current_path();
    fs::current_path(root_);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::remove_all(root_);
  }
  std::string at(std::string_view rel) const { return (root_ / rel).string(); }

  fs::path root_;
  fs::path old_cwd_;
};

TEST_F(ExeTree, ResolvesBesideTheExecutable) {
  struct Case {
    std::string fname, invocation, search_path, want;
  };
  const std::string none = at("none");
  const Case cases[] = {
      {"svc.yaml", at("bin/svc"), "", at("bin/svc.yaml")},
      {"svc.yaml", "bin/svc", "", "bin/svc.yaml"},
      {"svc.yaml", "./bin/svc", "", "bin/svc.yaml"},
      {"svc.yaml", "bin/plain", "", "svc.yaml"},    // no execute bit
      {"svc.yaml", "bin/dir", "", "svc.yaml"},      // a directory
      {"svc.yaml", "bin/missing", "", "svc.yaml"},  // no such file
      {"svc.yaml", "", at("bin"), "svc.yaml"},      // no argument 0
      {"svc.yaml", "svc", none + ":" + at("bin"), at("bin/svc.yaml")},
      {"svc.yaml", "svc", at("dirs") + ":" + at("noexec") + ":" + at("bin"), at("bin/svc.yaml")},
      {"svc.yaml", "svc", none, "svc.yaml"},
      {"svc.yaml", "svc", at("bin//") + "/./", at("bin/svc.yaml")},
      // Started through a symbolic link: names resolve beside the link, not its target.
      {"svc.yaml", at("usr/svc"), "", at("usr/svc.yaml")},
      {"svc.yaml", "svc", at("usr"), at("usr/svc.yaml")},
      // The name is cleaned lexically, after the "./" step of GetConfPath.
      {"./../conf/svc.yaml", at("bin/svc"), "", at("conf/svc.yaml")},
      {".//a", at("bin/svc"), "", at("bin/a")},
      {"./", at("bin/svc"), "", at("bin")},
      {"./a//b/./c/", "bin/svc", "", "bin/a/b/c"},
      {"./../../x", "./bin/svc", "", "../x"},
      {"/etc/svc.yaml", at("bin/svc"), "", "/etc/svc.yaml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.invocation + " PATH=" + c.search_path + " " + c.fname);
    EXPECT_EQ(ResolveBesideExecutable(c.fname, c.invocation, c.search_path), c.want);
  }
}

TEST(GetConfPath, AbsoluteNamesAreReturnedUnchanged) {
  for (const char* name : {"/etc/svc.yaml", "C:\\svc.yaml", "x:y", "//x"}) {
    EXPECT_EQ(GetConfPath(name), name);
    EXPECT_EQ(GetFilePathBaseExe(name), name);
  }
}

// ctest starts the test binary by its absolute path, so its own directory is the answer.
TEST(GetConfPath, ShortNamesResolveBesideTheRunningBinary) {
  const std::string dir = TEST_BINARY_DIR;
  EXPECT_EQ(GetConfPath(""), dir);
  EXPECT_EQ(GetConfPath("/a"), dir + "/a");  // two bytes never count as absolute
  EXPECT_EQ(GetConfPath("a:"), dir + "/a:");
  EXPECT_EQ(GetFilePathBaseExe("x.yaml"), dir + "/x.yaml");
  EXPECT_EQ(ReadConfFile(""), "");  // the directory itself
}

TEST(CleanPath, Table) {
  struct Case {
    const char *in, *want;
  };
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a//b", "a/b"},
      {"a/./b/", "a/b"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"a/..", "."},
      {"../a", "../a"},
      {"a/../../b", "../b"},
      {"/a/b/../../..", "/"},
      {"./a/", "a"},
      {"a/b/..c", "a/b/..c"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("", "a/"), "a");
  EXPECT_EQ(JoinPath("/", "../x"), "/x");
}

TEST_F(ExeTree, ReadTextFile) {
  const std::string bytes("a\0b\xff\xfe\r\n", 7);
  writeFile(root_ / "data", bytes, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {at("data"), bytes},  // NUL and invalid UTF-8 pass through, line ends untouched
      {at("missing"), ""},
      {at("bin"), ""},  // a directory opens but can't be read
      {"data", bytes},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    std::string got = ReadTextFile(c.path);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "path: " + c.path + "\n");
    EXPECT_EQ(got, c.want) << c.path;
  }
}

TEST_F(ExeTree, ReadTextFileOfAnUnreadableFileIsEmpty) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files without read permission";
  writeFile(root_ / "secret", "x", fs::perms::owner_write);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(ReadTextFile(at("secret")), "");
  ::testing::internal::GetCapturedStdout();
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

// ReadTextFile of `path` in a child process that may take 2 s and (unless a sanitizer reserves
// its own address space) 1 GiB, so that a read without a bound fails the test instead of hanging
// it or filling the machine's memory. Its exit status: 0 when the read gave empty text, 1 when it
// gave text, or how it died.
int ReadInChild(const std::string& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(2);
    if (!kSanitized) {
      const rlimit limit{rlim_t{1} << 30, rlim_t{1} << 30};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    ::freopen("/dev/null", "w", stdout);
    ::_exit(ReadTextFile(path).empty() ? 0 : 1);
  }
  int status = -1;
  ::waitpid(pid, &status, 0);
  return status;
}

// What is not a regular file of at most 64 MiB reads as an unreadable file, at once: a FIFO
// without a writer (whose open would wait for one), a link to an endless device, a file one byte
// too large.
TEST_F(ExeTree, ReadTextFileOfASpecialOrHugeFileIsEmpty) {
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", root_ / "zero");
  const auto huge = [&](const char* name, std::uint64_t size) {
    std::ofstream(root_ / name).close();
    fs::resize_file(root_ / name, size);  // sparse: no disk used
    return at(name);
  };
  struct Case {
    std::string path;
    int want_status;
  } cases[] = {
      {at("fifo"), 0},
      {at("zero"), 0},
      {huge("over", kMaxTextFileSize + 1), 0},
      {huge("limit", kMaxTextFileSize), 1 << 8},  // read whole: text, exit status 1
  };
  for (const Case& c : cases) {
    if (kSanitized && c.path == at("zero")) continue;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadInChild(c.path), c.want_status) << c.path;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.path;
  }
}

}  // namespace
}  // namespace cr::utils
