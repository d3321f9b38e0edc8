# Build settings shared by the desktop program and the service: the service
# host, and the demo account that the Sign-On form offers and that the service
# creates on its first start.
set(BWL_SERVICE_HOST "localhost" CACHE STRING
    "Service host: default authorization server, web site and mail domain")
set(BWL_DEMO_SCREEN_NAME "QDXAyvmqc58" CACHE STRING
    "Screen name pre-filled in the Sign-On form and created by the service")
set(BWL_DEMO_PASSWORD "lantern58" CACHE STRING
    "Password pre-filled in the Sign-On form and given to the service's demo account")

# The settings become C string literals.
foreach(_v BWL_SERVICE_HOST BWL_DEMO_SCREEN_NAME BWL_DEMO_PASSWORD)
    string(REPLACE "\\" "\\\\" _s "${${_v}}")
    string(REPLACE "\"" "\\\"" _s "${_s}")
    set(${_v}_LITERAL "\"${_s}\"")
endforeach()
