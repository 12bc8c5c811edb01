# Generates the application context's compiled-in values from config/app.json
# and the application icon from icons/icon.ico.

set(_config "${CMAKE_SOURCE_DIR}/config/app.json")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_config}")
file(READ "${_config}" _json)

function(_app_value out)
  string(JSON _value ERROR_VARIABLE _error GET "${_json}" ${ARGN})
  if(_error)
    message(FATAL_ERROR "config/app.json: ${_error}")
  endif()
  set(${out} "${_value}" PARENT_SCOPE)
endfunction()

_app_value(APP_PRODUCT_NAME productName)
_app_value(APP_IDENTIFIER identifier)
_app_value(APP_VERSION version)
if(NOT APP_VERSION STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "config/app.json names version ${APP_VERSION}, the project ${PROJECT_VERSION}")
endif()
_app_value(APP_PACKAGE_NAME packageName)
_app_value(APP_DESCRIPTION description)
_app_value(APP_AUTHORS authors)
_app_value(APP_FRONTEND_DIST frontendDist)
_app_value(APP_PUBKEY updater pubkey)
_app_value(APP_INSTALL_MODE updater windowsInstallMode)
foreach(_list icons "updater;endpoints")
  string(JSON _count LENGTH "${_json}" ${_list})
  set(_items "")
  if(_count GREATER 0)
    math(EXPR _last "${_count} - 1")
    foreach(_i RANGE ${_last})
      _app_value(_item ${_list} ${_i})
      string(APPEND _items "        R\"tavrel(${_item})tavrel\",\n")
    endforeach()
  endif()
  string(REPLACE ";" "_" _name "${_list}")
  string(TOUPPER "${_name}" _name)
  set(APP_${_name} "${_items}")
endforeach()
configure_file("${CMAKE_CURRENT_SOURCE_DIR}/app_config_values.cpp.in"
               "${CMAKE_CURRENT_BINARY_DIR}/app_config_values.cpp" @ONLY)

find_package(Qt6 REQUIRED COMPONENTS Gui)
if(NOT TARGET icon_rgba)
  add_executable(icon_rgba "${CMAKE_SOURCE_DIR}/tools/icon-rgba/icon_rgba.cpp")
  target_link_libraries(icon_rgba PRIVATE Qt6::Gui)
endif()
add_custom_command(
  OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/app_icon_data.cpp"
  COMMAND icon_rgba "${CMAKE_SOURCE_DIR}/icons/icon.ico" "${CMAKE_CURRENT_BINARY_DIR}/app_icon_data.cpp"
  DEPENDS icon_rgba "${CMAKE_SOURCE_DIR}/icons/icon.ico"
  COMMENT "Compiling the application icon into the program")

find_package(nlohmann_json REQUIRED)
target_sources(tavrel_context PRIVATE "${CMAKE_CURRENT_BINARY_DIR}/app_config_values.cpp"
                                      "${CMAKE_CURRENT_BINARY_DIR}/app_icon_data.cpp")
target_link_libraries(tavrel_context PUBLIC nlohmann_json::nlohmann_json)
