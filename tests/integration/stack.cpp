/*
 * Runs the stack script as a child process, turns its exit status into an Error, and reads the
 * addresses of a running stack from its KEY=VALUE file. RunStack takes the folder from the
 * environment and passes it to RunStackIn, which builds the command line for Spawn. ScopedStack
 * goes through the same path with a folder of its own, and reads stack.env only after the start
 * has succeeded. Missing environment variables are reported as errors or test failures.
 */
#include "tests/integration/stack.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "utils/convert.h"

extern char** environ;

namespace cr::testing {
namespace {

std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Runs argv with STACK_DIR=`dir` added to this process's environment; waits for it.
Error Spawn(const std::string& dir, const std::vector<std::string>& argv) {
  // An inherited STACK_DIR is left out, so the child sees exactly one value. The 10 characters
  // compared include the '=', so a variable such as STACK_DIR_X is kept.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "STACK_DIR=", 10) != 0) env_strings.emplace_back(*e);
  }
  env_strings.push_back("STACK_DIR=" + dir);
  std::vector<char*> envp;
  // Pointers are taken only once the vector is complete: a later push_back could move the strings
  // and leave them dangling.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn returns the error number itself and does no PATH search, so argv[0] must be a
  // path.
  if (int rc = posix_spawn(&pid, argp[0], nullptr, nullptr, argp.data(), envp.data()); rc != 0) {
    return Error("cannot run " + argv[0] + ": " + std::strerror(rc), rc);
  }
  int status = 0;
  // A signal can interrupt the wait; giving up on EINTR would leave the child running and
  // unreaped.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error(std::string("waitpid: ") + std::strerror(errno), errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string what = WIFEXITED(status) ? "exited with " + std::to_string(WEXITSTATUS(status))
                                       : "ended by signal " + std::to_string(WTERMSIG(status));
  std::string command;
  for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
  return Error("STACK_DIR=" + dir + " " + command + " " + what,
               WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

}  // namespace

Result<StackEnv> ReadStackEnv(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {{}, Error("cannot read stack environment " + path)};
  StackEnv env;
  env.dir = std::filesystem::path(path).parent_path().string();
  const std::map<std::string_view, std::string StackEnv::*> fields = {
      {"MYSQL_HOST", &StackEnv::mysql_host},         {"MYSQL_USER", &StackEnv::mysql_user},
      {"MYSQL_PASSWORD", &StackEnv::mysql_password}, {"MYSQL_DATABASE", &StackEnv::mysql_database},
      {"MYSQL_SOCKET", &StackEnv::mysql_socket},     {"KAFKA_BROKERS", &StackEnv::kafka_brokers},
      {"KAFKA_HOME", &StackEnv::kafka_home},         {"JAVA", &StackEnv::java},
  };
  std::string line;
  // Blank lines are counted too, so the number in an error matches the file.
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty()) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) {
      return {{}, Error(path + ":" + std::to_string(number) + ": not KEY=VALUE")};
    }
    // Splits at the first '=', so "MYSQL_PASSWORD=a=b" yields "a=b". Keys not listed above are
    // ignored, apart from the port, which needs converting to int.
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "MYSQL_PORT") {
      env.mysql_port = static_cast<int>(utils::Atoi(value));
    } else if (auto it = fields.find(key); it != fields.end()) {
      env.*(it->second) = value;
    }
  }
  return {env, {}};
}

StackEnv Stack() {
  std::string path = Getenv("CR_STACK_ENV");
  if (path.empty()) {
    ADD_FAILURE()
        << "CR_STACK_ENV is not set: run this test through ctest (it needs the stack fixture)";
    return {};
  }
  auto [env, err] = ReadStackEnv(path);
  if (!err.ok()) ADD_FAILURE() << err.message();
  return env;
}

Error RunStackIn(const std::string& dir, std::string_view verb, std::string_view component) {
  std::string source = Getenv("CR_SOURCE_DIR");
  if (source.empty()) return Error("CR_SOURCE_DIR is not set: run this test through ctest");
  std::vector<std::string> argv = {source + "/scripts/stack", std::string(verb)};
  if (!component.empty()) argv.emplace_back(component);
  return Spawn(dir, argv);
}

Error RunStack(std::string_view verb, std::string_view component) {
  std::string dir = Getenv("CR_STACK_DIR");
  if (dir.empty()) return Error("CR_STACK_DIR is not set: run this test through ctest");
  return RunStackIn(dir, verb, component);
}

std::string PrivateStackDir() {
  std::string base = Getenv("CR_STACK_DIR");
  if (base.empty()) base = ::testing::TempDir() + "cr-stack";
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "stack";
  // Parameterised tests have slashes in their names: "BothDrivers/SqlFailures.X/mysql" becomes
  // "BothDrivers_SqlFailures.X_mysql", one folder instead of nested ones.
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return base + "/scoped/" + name;
}

ScopedStack::ScopedStack(std::string dir, std::string_view component) : dir_(std::move(dir)) {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) {
    status_ = Error("cannot create " + dir_ + ": " + ec.message());
    return;
  }
  status_ = RunStackIn(dir_, "start", component);
  if (!status_.ok()) return;
  auto [env, err] = ReadStackEnv(dir_ + "/stack.env");
  status_ = err;
  env_ = std::move(env);
}

ScopedStack::~ScopedStack() {
  // Runs after a failed start as well, to end whatever that start left running.
  Error err = RunStackIn(dir_, "stop");
  if (!err.ok()) {
    ADD_FAILURE() << "stopping the private stack: " << err.message();
    return;
  }
  if (!::testing::Test::HasFailure()) {
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing out of the destructor; the
    // result is ignored.
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace cr::testing
