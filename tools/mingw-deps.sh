#!/usr/bin/env bash
# Builds the libraries Debian ships for Linux only (zlib, OpenSSL 3, nghttp2,
# libcurl, SQLite, PostgreSQL's libpq) for 64-bit Windows, from Debian's own
# source packages of the very versions installed here, as static libraries
# with the MinGW-w64 toolchain.
#
# Each one lands in CACHE/<package>-<version>/ (include/, lib/, and bin/ for
# OpenSSL's command line), outside the clone, so later runs and other clones
# reuse it. A folder counts as built only when its .recipe file matches what
# this script would build now (version, compiler, dependencies, recipe
# revision); a stale or half-built folder is built again.
#
# Usage: tools/mingw-deps.sh ROOT   (ROOT: the project folder, for the toolchain file)
# Prints one line per built folder on standard output: NAME=PATH. Logs go to
# standard error, build output to CACHE/logs/.
set -euo pipefail
shopt -s inherit_errexit

ROOT=$1
TOOLCHAIN="$ROOT/cmake/mingw-w64.cmake"
# A recipe's revision: raise it when its build steps change, so the cached
# folder is built again.
declare -A RECIPE_REV=([zlib]=1 [openssl]=1 [nghttp2]=2 [curl]=1 [sqlite]=1 [libpq]=2)
JOBS=${TC_JOBS:-8}
TRIPLET=x86_64-w64-mingw32

if [ -n "${TC_MINGW_CACHE:-}" ]; then
  CACHE=$TC_MINGW_CACHE
elif [ -w /var/cache ] || [ "$(id -u)" -eq 0 ]; then
  CACHE=/var/cache/transfer-console-mingw
else
  CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/transfer-console-mingw
fi
mkdir -p "$CACHE/logs"

log() { echo "mingw-deps: $*" >&2; }

# The source package behind an installed binary package, then the versions
# to try, best first: the installed one, then every version of the source that
# the archive lists, newest first (the machine may be behind a security
# update whose source the archive has dropped, or not yet serve a listed one).
source_versions() { # binary package -> "source version version..."
  local bin=$1 src installed listed
  src=$(dpkg-query -W -f='${source:Package}' "$bin")
  installed=$(dpkg-query -W -f='${source:Version}' "$bin")
  listed=$(apt-cache showsrc "$src" 2>/dev/null | awk '/^Version:/ { print $2 }' |
    sort -u | sort -r -V)
  echo "$src $installed $(grep -vxF "$installed" <<<"$listed" | tr '\n' ' ')"
}

# A deb-src entry for the same archives and suites as Debian's own entry,
# written beside it once; apt's lists are refreshed only when it is new.
ensure_deb_src() {
  local main=/etc/apt/sources.list.d/debian.sources
  local src=/etc/apt/sources.list.d/debian-src.sources
  local want
  [ -f "$main" ] || { log "no $main: add a deb-src entry for Debian's suites by hand"; exit 1; }
  if grep -Eq '^Types:.*deb-src' "$main"; then return 0; fi
  want=$(sed -E 's/^Types:.*$/Types: deb-src/' "$main")
  if [ ! -f "$src" ] || [ "$(cat "$src")" != "$want" ]; then
    if [ "$(id -u)" -ne 0 ]; then
      log "needs root once to add $src (deb-src for Debian's suites)"
      exit 1
    fi
    log "adding $src"
    printf '%s\n' "$want" >"$src"
    apt-get update -qq >&2
  fi
}

compiler_id() { "$TRIPLET-gcc-posix" --version | head -n 1; }

# Runs a build step with its output in the log; on failure shows the tail.
step() { # log file, command...
  local logf=$1; shift
  if ! "$@" >>"$logf" 2>&1; then
    tail -n 40 "$logf" >&2
    log "failed: $* (full log: $logf)"
    exit 1
  fi
}

folder_of() { echo "$CACHE/$1-${2//:/_}"; } # source package, version

recipe_of() { # name, source package, version, dependency folders...
  local name=$1 src=$2 version=$3; shift 3
  printf 'package %s %s\nrecipe %s\ncompiler %s\n' "$src" "$version" "${RECIPE_REV[$name]}" "$(compiler_id)"
  for dep in "$@"; do echo "uses $(basename "$dep")"; done
}

# build_cached NAME BINARY-PACKAGE DEPENDENCY-FOLDERS... : prints the folder of
# NAME, built with build_NAME SRC PREFIX LOG DEPENDENCY-FOLDERS... unless a
# current one is cached.
build_cached() {
  local name=$1 pkg=$2; shift 2
  local src versions version folder
  ensure_deb_src
  read -r src versions <<<"$(source_versions "$pkg")"
  for version in $versions; do
    folder=$(folder_of "$src" "$version")
    if [ -f "$folder/.recipe" ] && [ "$(cat "$folder/.recipe")" = "$(recipe_of "$name" "$src" "$version" "$@")" ]; then
      log "$src $version: cached in $folder"
      echo "$folder"
      return 0
    fi
  done
  local work="$CACHE/work/$src" start=$SECONDS dir=""
  for version in $versions; do
    rm -rf "$work"
    mkdir -p "$work"
    if (cd "$work" && apt-get source -qq "$src=$version" >"$work/apt-source.log" 2>&1); then
      dir=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n 1)
      [ -n "$dir" ] && break
    fi
    log "$src $version: no source to be had ($(grep -m 1 '^E:' "$work/apt-source.log" || echo "nothing unpacked"))"
  done
  [ -n "$dir" ] || { log "$src: no version of the source could be fetched"; exit 1; }
  folder=$(folder_of "$src" "$version")
  local logf="$CACHE/logs/$(basename "$folder").log"
  : >"$logf"
  log "$src $version: building (installed: $(dpkg-query -W -f='${source:Version}' "$pkg"); log: $logf)"
  rm -rf "$folder.tmp"
  "build_$name" "$dir" "$folder.tmp" "$logf" "$@"
  recipe_of "$name" "$src" "$version" "$@" >"$folder.tmp/.recipe"
  rm -rf "$folder"
  mv "$folder.tmp" "$folder"
  rm -rf "$work"
  log "$src $version: built in $((SECONDS - start)) s"
  echo "$folder"
}

cmake_cross() { # source, build, prefix, log, prefixes (;-list), options...
  local src=$1 build=$2 prefix=$3 logf=$4 prefixes=$5; shift 5
  step "$logf" cmake -S "$src" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DTC_MINGW_PREFIXES="$prefixes" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" "$@"
  step "$logf" cmake --build "$build" -j "$JOBS"
  step "$logf" cmake --install "$build"
}

build_zlib() { # src prefix log
  local src=$1 prefix=$2 logf=$3
  (cd "$src" && step "$logf" env CHOST="$TRIPLET" CC="$TRIPLET-gcc-posix" AR="$TRIPLET-ar" \
    RANLIB="$TRIPLET-ranlib" ./configure --static --prefix="$prefix")
  step "$logf" make -C "$src" -j "$JOBS" libz.a
  step "$logf" make -C "$src" install
}

build_openssl() { # src prefix log
  local src=$1 prefix=$2 logf=$3 final=${2%.tmp}
  # no-module: the legacy provider (RC2-40 key stores) is built into libcrypto.
  # The configuration folder the program would read is the one OpenSSL's own
  # Windows builds use, which only administrators may write to (not a folder
  # under the prefix, which on Windows would name C:\var\...). Built for its
  # final folder, staged in .tmp.
  (cd "$src" && step "$logf" env CC="$TRIPLET-gcc-posix" AR="$TRIPLET-ar" RANLIB="$TRIPLET-ranlib" \
    RC="$TRIPLET-windres" ./Configure mingw64 no-shared no-module no-tests --prefix="$final" --libdir=lib \
    --openssldir="C:/Program Files/Common Files/SSL")
  step "$logf" make -C "$src" -j "$JOBS" build_sw
  step "$logf" make -C "$src" install_sw DESTDIR="$prefix.stage"
  mv "$prefix.stage$final" "$prefix"
  rm -rf "$prefix.stage"
  # The command line (bin/openssl.exe) is kept with its configuration file
  # (Debian's, from the same source): the tests make their key material with
  # it under Wine, as they do with Debian's openssl on Linux.
  mkdir -p "$prefix/ssl"
  cp "$src/apps/openssl.cnf" "$prefix/ssl/openssl.cnf"
}

build_nghttp2() { # src prefix log
  local src=$1 prefix=$2 logf=$3
  # 1.52 finds MinGW's clock_gettime and GetTickCount64 both, and then uses a
  # helper it left out: take GetTickCount64, the Windows clock.
  cmake_cross "$src" "$src/build-mingw" "$prefix" "$logf" "" -DHAVE_CLOCK_GETTIME=0 \
    -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF \
    -DBUILD_TESTING=OFF -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF
}

build_curl() { # src prefix log zlib openssl nghttp2
  local src=$1 prefix=$2 logf=$3 zlib=$4 openssl=$5 nghttp2=$6
  cmake_cross "$src" "$src/build-mingw" "$prefix" "$logf" "$zlib;$openssl;$nghttp2" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DCURL_USE_OPENSSL=ON -DOPENSSL_USE_STATIC_LIBS=ON -DUSE_NGHTTP2=ON -DCURL_ZLIB=ON \
    -DCMAKE_C_FLAGS=-DNGHTTP2_STATICLIB \
    -DCURL_USE_SCHANNEL=OFF -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DCURL_DISABLE_LDAP=ON -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
}

build_sqlite() { # src prefix log
  local src=$1 prefix=$2 logf=$3 build=$1/build-amalgamation
  # Debian's source is the full tree. The one-file sqlite3.c (the same for
  # every system: it selects its OS layer when compiled) is made by a native
  # configure, the native generator tools and tclsh, then compiled for
  # Windows on its own. Serialized threading, as Debian builds it.
  mkdir -p "$build"
  (cd "$build" && step "$logf" "$src/configure" --disable-tcl --disable-readline --disable-editline)
  step "$logf" make -C "$build" sqlite3.c sqlite3.h
  step "$logf" "$TRIPLET-gcc-posix" -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION \
    -c "$build/sqlite3.c" -o "$build/sqlite3.o"
  mkdir -p "$prefix/include" "$prefix/lib"
  step "$logf" "$TRIPLET-ar" rcs "$prefix/lib/libsqlite3.a" "$build/sqlite3.o"
  cp "$build/sqlite3.h" "$src/src/sqlite3ext.h" "$prefix/include/"
}

build_libpq() { # src prefix log openssl
  local src=$1 prefix=$2 logf=$3 openssl=$4 lib=$1/src/interfaces/libpq
  # The client library alone, against the OpenSSL built here (whose static
  # libcrypto needs Windows' crypt32, ws2_32 and gdi32 in configure's link
  # tests too).
  (cd "$src" && step "$logf" ./configure --host="$TRIPLET" CC="$TRIPLET-gcc-posix" AR="$TRIPLET-ar" \
    RANLIB="$TRIPLET-ranlib" LIBS="-lcrypt32 -lws2_32 -lgdi32" --without-readline --without-icu --without-zlib \
    --with-ssl=openssl --with-includes="$openssl/include" --with-libraries="$openssl/lib")
  step "$logf" make -C "$lib" -j "$JOBS"
  # Its makefile makes a DLL; the program links everything in, so the same
  # objects go into a static libpq.a, with libpq's two helper libraries
  # beside it (the flavour built for libpq). A program links
  # -lpq -lpgcommon -lpgport, then OpenSSL, secur32, shell32 and ws2_32.
  # libpq brings a few pthread functions of its own for Windows, over its
  # own mutex type; the toolchain's winpthreads (std::thread's) defines the
  # same names over another. Renamed (pq_pthread_...) in libpq's objects, each
  # side keeps its own.
  mkdir -p "$prefix/include" "$prefix/lib" "$lib/static"
  local renames=$lib/static/renames.txt name
  : >"$renames"
  for name in self setspecific getspecific mutex_init mutex_lock mutex_unlock; do
    echo "pthread_$name pq_pthread_$name" >>"$renames"
  done
  (cd "$lib" && for o in ./*.o; do
    step "$logf" "$TRIPLET-objcopy" --redefine-syms="$renames" "$o" "static/$(basename "$o")"
  done)
  (cd "$lib/static" && step "$logf" "$TRIPLET-ar" crs "$prefix/lib/libpq.a" ./*.o)
  cp "$src/src/common/libpgcommon_shlib.a" "$prefix/lib/libpgcommon.a"
  cp "$src/src/port/libpgport_shlib.a" "$prefix/lib/libpgport.a"
  cp "$lib/libpq-fe.h" "$lib/libpq-events.h" "$src/src/include/postgres_ext.h" "$src/src/include/pg_config_ext.h" \
    "$prefix/include/"
}

zlib=$(build_cached zlib zlib1g-dev)
openssl=$(build_cached openssl libssl-dev)
nghttp2=$(build_cached nghttp2 libnghttp2-14)
curl=$(build_cached curl libcurl4-openssl-dev "$zlib" "$openssl" "$nghttp2")
sqlite=$(build_cached sqlite libsqlite3-dev)
libpq=$(build_cached libpq libpq-dev "$openssl")

echo "zlib=$zlib"
echo "openssl=$openssl"
echo "nghttp2=$nghttp2"
echo "curl=$curl"
echo "sqlite=$sqlite"
echo "libpq=$libpq"
