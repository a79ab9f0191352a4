/*
 * Builds the version report of a program as one string.
 */
#include "cmd/version/version.h"

#include <fmt/core.h>
#include <librdkafka/rdkafka.h>
#include <mysql.h>

namespace cr::version {

std::string Text(std::string_view program) {
  // FMT_VERSION packs three numbers into one: 90100 gives 90100 / 10000 = 9, 901 % 100 = 1 and
  // 90100 % 100 = 0.
  return fmt::format(
      "{} {}\n"
      "build: {}\n"
      "libraries: librdkafka {}, MariaDB Connector/C {}, yaml-cpp {}, fmt {}.{}.{}\n",
      program, CR_VERSION, CR_BUILD, rd_kafka_version_str(), mysql_get_client_info(),
      CR_YAML_CPP_VERSION, FMT_VERSION / 10000, FMT_VERSION / 100 % 100, FMT_VERSION % 100);
}

}  // namespace cr::version
