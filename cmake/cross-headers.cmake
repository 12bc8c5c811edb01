# nlohmann/json is header-only: the cross build uses the build machine's
# copy through a folder that holds it alone, since the machine's include
# folder as a whole would hand its C library's headers to MinGW.
set(_headers "${CMAKE_BINARY_DIR}/cross-headers")
file(MAKE_DIRECTORY "${_headers}")
if(NOT EXISTS "${_headers}/nlohmann")
  file(CREATE_LINK /usr/include/nlohmann "${_headers}/nlohmann" SYMBOLIC)
endif()
set(_config "${CMAKE_BINARY_DIR}/cross-packages/nlohmann_json")
file(WRITE "${_config}/nlohmann_jsonConfig.cmake"
     "if(NOT TARGET nlohmann_json::nlohmann_json)\n"
     "  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)\n"
     "  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES \"${_headers}\")\n"
     "endif()\n")
set(nlohmann_json_DIR "${_config}" CACHE PATH "" FORCE)
