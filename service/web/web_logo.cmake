# The logo of the client's bands, served by the web site as /logo.bmp: the
# bytes of res/logo.bmp compiled into the program, so that the site needs no
# files beside it.
set(_bwl_logo ${BWL_ROOT}/res/logo.bmp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_bwl_logo})
file(READ ${_bwl_logo} _bwl_logo_hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _bwl_logo_bytes "${_bwl_logo_hex}")
string(REGEX REPLACE "(('[^']*',){24})" "\\1\n" _bwl_logo_bytes "${_bwl_logo_bytes}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/generated/web_logo.cpp.new
"// Generated from res/logo.bmp by service/web/web_logo.cmake.
#include <string_view>
namespace bwl::web {
namespace {
const char kLogo[] = {
${_bwl_logo_bytes}
};
}  // namespace
std::string_view LogoBitmap() { return std::string_view(kLogo, sizeof kLogo); }
}  // namespace bwl::web
")
configure_file(${CMAKE_CURRENT_BINARY_DIR}/generated/web_logo.cpp.new
               ${CMAKE_CURRENT_BINARY_DIR}/generated/web_logo.cpp COPYONLY)
