# libzip as the target shpio::libzip, when its header and library are
# found.  Through find_path/find_library rather than its CMake package
# (Debian's asks for libzip's command-line tools too) or pkg-config (which
# would offer the host's library to a cross build).
if(NOT TARGET shpio::libzip)
  find_path(SHPIO_LIBZIP_INCLUDE_DIR zip.h)
  find_library(SHPIO_LIBZIP_LIBRARY zip)
  if(SHPIO_LIBZIP_INCLUDE_DIR AND SHPIO_LIBZIP_LIBRARY)
    add_library(shpio::libzip INTERFACE IMPORTED GLOBAL)
    set_target_properties(shpio::libzip PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES ${SHPIO_LIBZIP_INCLUDE_DIR}
      INTERFACE_LINK_LIBRARIES ${SHPIO_LIBZIP_LIBRARY})
  endif()
endif()
