# Every source file knows its own module name (the file name without its extension):
# error records and log lines carry it as "%s:%d".
function(set_module_names)
  foreach(src IN LISTS ARGN)
    get_filename_component(stem ${src} NAME_WE)
    set_property(SOURCE ${src} APPEND PROPERTY COMPILE_DEFINITIONS VLIBC_MODULE="${stem}")
  endforeach()
endfunction()
