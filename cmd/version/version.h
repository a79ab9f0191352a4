#pragma once

#include <string>
#include <string_view>

// What --version of the command-line tools shows.
namespace cr::version {

// Three lines, each ending in a newline: "<program> <version>", the build ("build: <type>,
// <compiler> <compiler version>") and the versions of the libraries linked ("libraries:
// librdkafka 2.0.2, MariaDB Connector/C 3.3.8, yaml-cpp 0.7.0, fmt 9.1.0"); librdkafka's and
// Connector/C's are asked of the libraries loaded, the others are those built against. Touches
// nothing else; safe from any thread.
std::string Text(std::string_view program);

}  // namespace cr::version
