#!/usr/bin/env bash
# package_test.sh CPACK CPACK_CONFIG WORK_DIR CMAKE CXX EXAMPLE_DIR
# Builds the .debs, checks the service's metadata and layout, unpacks it with dpkg -x into a
# scratch root, checks the unit, the account and the log age rule there, and runs the installed
# service with its sample configuration pointed at a closed loopback port: the summary, the
# database failure line, exit status 1. Then unpacks the -dev package and builds the example
# consumer it ships (the same as EXAMPLE_DIR) against it three ways: through its CMake package,
# through the pkg-config command line and through CMake's pkg_check_modules IMPORTED_TARGET, and
# runs each build.
set -uo pipefail
cpack=$1 config=$2 work=$3 cmake=$4 cxx=$5 example=$6
# The sanitizer flags of an instrumented build tree, whose libraries need them at link time too.
sanitize=${7:-}

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect_eq() {  # what, want, got
  if [ "$2" != "$3" ]; then fail "$1"; diff <(printf '%s\n' "$2") <(printf '%s\n' "$3"); fi
}

rm -rf "$work" && mkdir -p "$work"
"$cpack" --config "$config" -B "$work/out" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"; echo "FAIL: cpack"; exit 1; }
debs=("$work"/out/create-room_*.deb)
[ -f "${debs[0]}" ] || { echo "FAIL: no .deb in $work/out"; ls -R "$work/out"; exit 1; }
deb=${debs[0]}
echo "package: $deb"

# Layout: every installed path, exactly.
want_files="./etc/create-room/create-room.yaml
./usr/lib/create-room/create-room
./usr/lib/create-room/create-room-replay
./usr/lib/create-room/create-room.yaml -> ../../../etc/create-room/create-room.yaml
./usr/lib/systemd/system/create-room.service
./usr/lib/sysusers.d/create-room.conf
./usr/lib/tmpfiles.d/create-room.conf
./usr/share/create-room/create-room.yaml
./usr/share/create-room/create_room.sql
./usr/share/create-room/create_room_dead_letters.sql
./usr/share/create-room/create_room_offsets.sql
./usr/share/create-room/monitoring/alerts.yml
./usr/share/create-room/monitoring/grafana-dashboard.json
./usr/share/create-room/monitoring/prometheus.yml
./usr/share/doc/create-room/OPERATIONS.md
./usr/share/doc/create-room/README.md
./usr/share/doc/create-room/changelog.Debian.gz
./usr/share/doc/create-room/copyright"
got_files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { $1=$2=$3=$4=$5=""; sub(/^ +/, ""); print }' | sort)
expect_eq "file list" "$want_files" "$got_files"
expect_eq "configuration mode" "-rw-r----- root/root" \
  "$(dpkg-deb -c "$deb" | awk '$6 == "./etc/create-room/create-room.yaml" { print $1, $2 }')"
expect_eq "conffiles" "/etc/create-room/create-room.yaml" "$(dpkg-deb -I "$deb" conffiles)"
# Every DDL of the source tree is shipped.
for ddl in "$(dirname "$example")"/../schema/*.sql; do
  grep -qxF "./usr/share/create-room/$(basename "$ddl")" <<<"$got_files" ||
    fail "$(basename "$ddl") not in the package"
done
version=$(dpkg-deb -f "$deb" Version)
# The doc files of a package unpacked in $1: the changelog's entry (of the source, create-room)
# is the package's version, the copyright is in the machine-readable form.
check_doc_files() {  # root, package
  local doc=$1/usr/share/doc/$2
  [[ $(gzip -dc "$doc/changelog.Debian.gz" | head -n 1) == "create-room ($version) "* ]] ||
    fail "$2: changelog.Debian.gz does not start with create-room ($version)"
  [[ $(head -n 1 "$doc/copyright") == "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ]] ||
    fail "$2: copyright is not machine-readable"
}
for script in postinst prerm postrm; do
  dpkg-deb -I "$deb" "$script" >"$work/$script" || fail "no $script"
  sh -n "$work/$script" || fail "$script does not parse"
done

# Dependencies: the package of every shared library the executables name must be a dependency.
dpkg-deb -x "$deb" "$work/root" || { echo "FAIL: dpkg -x"; exit 1; }
check_doc_files "$work/root" create-room
bin=$work/root/usr/lib/create-room/create-room
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# The package names of Depends, one a line.
depend_names=$(tr ',' '\n' <<<"$depends" | awk '{ print $1 }')
grep -qx adduser <<<"$depend_names" || fail "adduser not in Depends"
replay=$work/root/usr/lib/create-room/create-room-replay
for exe in "$bin" "$replay"; do
  while read -r lib; do
    path=$(ldd "$exe" | awk -v l="$lib" '$1 == l { print $3 }')
    [ -n "$path" ] || { fail "$lib not resolved"; continue; }
    owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(realpath "$path")" 2>/dev/null ||
            dpkg -S "/usr$path" 2>/dev/null)
    pkg=${owner%%:*}
    [ -n "$pkg" ] || { fail "no package owns $path"; continue; }
    grep -qxF "$pkg" <<<"$depend_names" || fail "$pkg ($lib) not in Depends"
  done < <(objdump -p "$exe" | awk '$1 == "NEEDED" { print $2 }')
done
# The replay tool and the service start and explain themselves.
help=$(timeout 10 env -i PATH=/usr/bin:/bin "$replay" --help) || fail "create-room-replay --help"
[[ $help == "Usage: create-room-replay "* ]] || fail "create-room-replay --help: $help"
for exe in "$bin" "$replay"; do
  out=$(timeout 10 env -i PATH=/usr/bin:/bin "$exe" --version) || fail "$exe --version"
  [[ $out == "$(basename "$exe") $version"$'\n'"build: "* ]] || fail "$exe --version: $out"
done

# The unit as systemd reads it, with its executable taken from the scratch root.
if command -v systemd-analyze >/dev/null; then
  unit=$work/check/create-room.service
  mkdir -p "$work/check"
  sed "s#^ExecStart=/usr/lib/#ExecStart=$work/root/usr/lib/#" \
    "$work/root/usr/lib/systemd/system/create-room.service" >"$unit"
  out=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify"
  expect_eq "systemd-analyze verify output" "" "$out"
fi
if command -v systemd-sysusers >/dev/null; then
  systemd-sysusers --root="$work/root" >/dev/null 2>&1 || fail "systemd-sysusers"
  grep -q '^create-room:x:[0-9]*:[0-9]*:create-room service:/nonexistent:' \
    "$work/root/etc/passwd" || fail "no create-room account"
  grep -q '^create-room:x:' "$work/root/etc/group" || fail "no create-room group"
fi
if command -v systemd-tmpfiles >/dev/null; then
  logs=$work/root/var/log/create-room
  mkdir -p "$logs"
  touch -d '40 days ago' "$logs/create-room-old.log"
  touch "$logs/create-room-new.log"
  systemd-tmpfiles --root="$work/root" --clean >/dev/null 2>&1 || fail "systemd-tmpfiles"
  [ ! -e "$logs/create-room-old.log" ] || fail "a 40-day-old log file was kept"
  [ -e "$logs/create-room-new.log" ] || fail "a fresh log file was removed"
fi

# The installed service, reading the sample through the link beside it, with the database on a
# closed loopback port and the log directory inside the scratch root.
if (exec 3<>/dev/tcp/127.0.0.1/1) 2>/dev/null; then
  echo "SKIP run: 127.0.0.1:1 accepts connections"
else
  conf=$work/root/etc/create-room/create-room.yaml
  sed -i -e "s#^  addr: .*#  addr: 127.0.0.1:1#" -e "s#^  dir: .*#  dir: $work/log#" "$conf"
  timeout 60 env -i PATH=/usr/bin:/bin "$bin" >"$work/stdout" 2>"$work/stderr"
  status=$?
  expect_eq "exit status" 1 "$status"
  expect_eq "standard error" "" "$(cat "$work/stderr")"
  tab=$'\t'
  want="--init config start
path: $work/root/usr/lib/create-room/create-room.yaml
 Listen:0
 RunMode:release
 LOG:{Dir:$work/log${tab}File:create-room${tab}Level:2${tab}SaveFile:true}
 Mysql_zhanji:{Addr:127.0.0.1:1${tab}UserName:create_room${tab}Pwd:******${tab}DB:game_record${tab}MaxOpen:4${tab}MaxIdle:2}}
--init config end"
  got=$(cat "$work/stdout")
  expect_eq "summary" "$want" "$(head -n -1 <<<"$got")"
  last=$(tail -n 1 <<<"$got")
  [[ $last =~ ^"failed to init mysql ,err: Error 2002 (HY000): Can't connect to server on '127.0.0.1' ("[0-9]+")"$ ]] ||
    fail "database line: $last"
  ! grep -q CHANGE_ME "$work/stdout" || fail "the password was printed"
fi

# The libraries' package: headers, archives, CMake and pkg-config files, and nothing of the
# service.
devs=("$work"/out/create-room-dev_*.deb)
if [ -f "${devs[0]}" ]; then
  dev=${devs[0]}
  echo "package: $dev"
  dev_files=$(dpkg-deb -c "$dev" | awk '$1 !~ /^d/ { print $6 }' | sort)
  # The libraries in the multiarch folder, where CMake and pkg-config look.
  lib=./usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  doc=./usr/share/doc/create-room-dev
  for want in ./usr/include/create-room/db/db.h ./usr/include/create-room/platform/sql/sql.h \
    ./usr/include/create-room/logs/logs.h ./usr/include/create-room/utils/convert.h \
    "$lib/libcr_db.a" "$lib/libcr_sql_mysql_objects.a" \
    "$lib/cmake/CreateRoomLibs/CreateRoomLibsConfig.cmake" \
    "$lib/cmake/CreateRoomLibs/CreateRoomLibsConfigVersion.cmake" \
    "$lib/pkgconfig/createroom-db.pc" "$doc/LIBRARIES.md" "$doc/copyright" \
    "$doc/changelog.Debian.gz" "$doc/examples/consumer/CMakeLists.txt" \
    "$doc/examples/consumer/main.cpp"; do
    grep -qxF "$want" <<<"$dev_files" || fail "$want not in the -dev package"
  done
  ! grep -q -e '_test\.h$' -e '^./etc/' -e '^./usr/lib/create-room/' -e '^./usr/lib/[^/]*\.a$' \
    -e '^./usr/lib/pkgconfig/' -e '^./usr/lib/cmake/' <<<"$dev_files" ||
    fail "the -dev package holds tests' or the service's files, or libraries outside $lib"
  expect_eq "-dev Depends" "libfmt-dev, libmariadb-dev, unixodbc-dev, pkgconf" \
    "$(dpkg-deb -f "$dev" Depends)"

  dev_root=$work/dev-root
  dpkg-deb -x "$dev" "$dev_root" || fail "dpkg -x of the -dev package"
  check_doc_files "$dev_root" create-room-dev
  shipped=$dev_root/$doc/examples/consumer
  diff -r "$example" "$shipped" >/dev/null || fail "the shipped example differs from $example"
  want_out="ok: utils: Atoi
ok: logs: Info and Flush
ok: sql_mysql: the driver is registered
ok: db: a text row
ok: db: a closed pool refuses statements"
  pc=$dev_root/$lib/pkgconfig
  # Builds the shipped example into $work/<route> with the CMake arguments given, and runs it.
  cmake_route() {  # route, cmake arguments...
    local route=$1
    shift
    if PKG_CONFIG_PATH=$pc "$cmake" -S "$shipped" -B "$work/$route" -DCMAKE_CXX_COMPILER="$cxx" \
        -DCMAKE_PREFIX_PATH="$dev_root/usr" -DCMAKE_CXX_FLAGS="$sanitize" \
        -DCMAKE_EXE_LINKER_FLAGS="$sanitize" "$@" >"$work/$route.log" 2>&1 &&
      "$cmake" --build "$work/$route" >>"$work/$route.log" 2>&1; then
      out=$("$work/$route/consumer") || fail "example ($route) exit status $?"
      expect_eq "example ($route) output" "$want_out" "$(grep -v '\[INF\]' <<<"$out")"
    else
      cat "$work/$route.log"
      fail "example build ($route)"
    fi
  }
  cmake_route cmake-package
  cmake_route cmake-pkg-config -DCR_LIBS_FROM=pkg-config
  if flags=$(PKG_CONFIG_PATH=$pc pkg-config --cflags --libs createroom-db createroom-sql_mysql \
      createroom-logs createroom-utils) &&
    # shellcheck disable=SC2086  # the flags are a list
    "$cxx" -o "$work/example-pc" "$shipped/main.cpp" $flags $sanitize; then
    out=$("$work/example-pc") || fail "example (pkg-config) exit status $?"
    expect_eq "example (pkg-config) output" "$want_out" "$(grep -v '\[INF\]' <<<"$out")"
  else
    fail "example build through pkg-config"
  fi
else
  fail "no create-room-dev .deb in $work/out"
fi

if ((failures)); then echo "$failures failure(s)"; exit 1; fi
echo "package test passed"
