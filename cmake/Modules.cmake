# vessard_module(NAME DIR... DEPS libs...)
# One static library from every .cpp below the given directories. A module
# without sources yet is an interface library so dependants still configure.
function(vessard_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  set(srcs "")
  foreach(dir IN LISTS M_UNPARSED_ARGUMENTS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${dir}/*.cpp")
    list(FILTER found EXCLUDE REGEX "/main\\.cpp$")
    list(APPEND srcs ${found})
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${M_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()
endfunction()

# vessard_test_suite(NAME LIBS libs... [SOURCES files...])
# A GoogleTest executable from the given sources (default: every .cpp in the
# calling directory), registered with CTest test by test.
function(vessard_test_suite name)
  cmake_parse_arguments(T "" "" "LIBS;SOURCES" ${ARGN})
  if(NOT T_SOURCES)
    file(GLOB T_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  endif()
  if(NOT T_SOURCES)
    return()  # suite not written yet
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    VESSARD_BINARY_DIR="${PROJECT_BINARY_DIR}" VESSARD_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set(props TIMEOUT 300)
  if(VESSARD_TSAN_SUPPRESSIONS)
    # Put first, so a TSAN_OPTIONS of the run's own comes after and wins.
    list(APPEND props ENVIRONMENT_MODIFICATION
         "TSAN_OPTIONS=string_prepend:suppressions=${VESSARD_TSAN_SUPPRESSIONS}:")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

function(vessard_add_subdirs parent)
  file(GLOB children LIST_DIRECTORIES true "${PROJECT_SOURCE_DIR}/${parent}/*")
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()
