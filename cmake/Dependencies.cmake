set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG PATHS /usr/lib/x86_64-linux-gnu/cmake/Boost-1.81.0 NO_DEFAULT_PATH)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(CLI11 REQUIRED)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(benchmark QUIET)
find_library(HTTPLIB_LIBRARY cpp-httplib)  # test backends only
# The packaged cpp-httplib is built with TLS support, which changes the layout
# of its classes: whoever includes its header compiles with the same switch.
find_package(OpenSSL QUIET)
if(HTTPLIB_LIBRARY AND OpenSSL_FOUND)
  add_library(httplib::httplib UNKNOWN IMPORTED)
  set_target_properties(httplib::httplib PROPERTIES
    IMPORTED_LOCATION "${HTTPLIB_LIBRARY}"
    INTERFACE_COMPILE_DEFINITIONS CPPHTTPLIB_OPENSSL_SUPPORT
    INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto")
endif()

# ISA-L has no CMake package; find it by hand.
find_path(ISAL_INCLUDE_DIR isa-l/crc.h)
find_library(ISAL_LIBRARY isal)
if(ISAL_INCLUDE_DIR AND ISAL_LIBRARY)
  add_library(ISAL::isal UNKNOWN IMPORTED)
  set_target_properties(ISAL::isal PROPERTIES
    IMPORTED_LOCATION "${ISAL_LIBRARY}" INTERFACE_INCLUDE_DIRECTORIES "${ISAL_INCLUDE_DIR}")
else()
  message(FATAL_ERROR "ISA-L (libisal-dev) not found")
endif()

# Boost.Stacktrace: the backtrace flavour resolves file and line through libbacktrace.
set(VESSARD_STACKTRACE_LIBS dl)
find_library(BOOST_STACKTRACE_BACKTRACE boost_stacktrace_backtrace PATHS /usr/lib/x86_64-linux-gnu)
if(BOOST_STACKTRACE_BACKTRACE)
  list(APPEND VESSARD_STACKTRACE_LIBS ${BOOST_STACKTRACE_BACKTRACE})
  add_compile_definitions(BOOST_STACKTRACE_LINK)
endif()
