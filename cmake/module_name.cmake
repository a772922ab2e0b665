# Every source file knows its own module name: its path below the calling directory without the
# extension ("fs_info_get", "disk/disk_sys_device_path_get"). Error records and log lines carry it.
function(set_module_names)
  foreach(src IN LISTS ARGN)
    get_filename_component(abs ${src} ABSOLUTE)
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${abs})
    string(REGEX REPLACE "\\.[^./]*$" "" module ${rel})
    set_property(SOURCE ${src} APPEND PROPERTY COMPILE_DEFINITIONS VLIBC_MODULE="${module}")
  endforeach()
endfunction()
