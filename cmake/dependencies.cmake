# Third-party libraries, all from Debian's packages. One interface target carries them.
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(CLI11 REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips-cpp)
pkg_check_modules(EXIV2 REQUIRED IMPORTED_TARGET exiv2)
pkg_check_modules(CRYPTO REQUIRED IMPORTED_TARGET libcrypto)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(CGIF REQUIRED IMPORTED_TARGET cgif)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
# The local server compresses text files itself (gzip).
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
# The HTTP library is built with switches that change the size of its classes; every file that
# includes its header must be compiled with the same ones (KALVO_HTTPLIB_FLAGS, set per file).
pkg_check_modules(HTTPLIB REQUIRED cpp-httplib)
set(KALVO_HTTPLIB_FLAGS ${HTTPLIB_CFLAGS_OTHER})

# MuPDF ships static libraries only; its own dependencies come from the static link line.
pkg_check_modules(MUPDF_STATIC REQUIRED mupdf)
execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --static --libs mupdf
  OUTPUT_VARIABLE MUPDF_LINK OUTPUT_STRIP_TRAILING_WHITESPACE)
separate_arguments(MUPDF_LINK)

add_library(kalvo_deps INTERFACE)
target_link_libraries(kalvo_deps INTERFACE
  nlohmann_json::nlohmann_json fmt::fmt CLI11::CLI11 Threads::Threads
  PkgConfig::VIPS PkgConfig::EXIV2 PkgConfig::CRYPTO PkgConfig::UTF8PROC PkgConfig::CGIF
  PkgConfig::TURBOJPEG PkgConfig::ZLIB cpp-httplib ${MUPDF_LINK} harfbuzz)
