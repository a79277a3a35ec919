# JsonCpp from Debian's source package, unpacked under build/third_party by the bootstrap.
set(VEX_JSONCPP_DIR "${VEX_THIRD_PARTY}/jsoncpp-1.9.5")
if(NOT EXISTS "${VEX_JSONCPP_DIR}/include/json/json.h")
  message(FATAL_ERROR "JsonCpp sources missing in ${VEX_JSONCPP_DIR}: run scripts/bootstrap.sh")
endif()
add_library(jsoncpp_static STATIC
  "${VEX_JSONCPP_DIR}/src/lib_json/json_reader.cpp"
  "${VEX_JSONCPP_DIR}/src/lib_json/json_value.cpp"
  "${VEX_JSONCPP_DIR}/src/lib_json/json_writer.cpp")
target_include_directories(jsoncpp_static SYSTEM PUBLIC "${VEX_JSONCPP_DIR}/include")
target_compile_options(jsoncpp_static PRIVATE -w)
