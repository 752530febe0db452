# The item, frame and context tests call the library's internal functions
# (hidden in libzorivazed.so), so their executables link the library's
# objects (zv_libobjs of src/) instead of the shared library. They take
# the objects of the test main and of the helpers of platform_svc (private
# bus, netlink stand-in) rather than those helper libraries, which link the
# shared library (tests/CMakeLists.txt).

# zvcore_tests(<area>): one executable per <area>/*_test.cpp.
function(zvcore_tests area)
  set(support $<TARGET_OBJECTS:zvtest_objs>)
  set(svc $<TARGET_OBJECTS:zvtest_svc_objs>)
  file(GLOB tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${area}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(base ${src} NAME_WE)
    set(name t_${area}_${base})
    add_executable(${name} ${src} ${support} ${svc})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_compile_definitions(${name} PRIVATE
                               ZVTEST_BUS_CONFIG="${PROJECT_SOURCE_DIR}/data/dbus-1/zorivazed-test.conf")
    target_link_libraries(${name} PRIVATE zv_libobjs zvrt GTest::gtest GTest::gmock PkgConfig::LIBMNL)
    zv_discover_tests(${name})
  endforeach()
endfunction()
