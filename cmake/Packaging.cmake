# A Debian package of whatever `cmake --install` installs (the two commands, their manual
# pages, the bash completion), built with CPack:
#
#   cmake --build build -j && (cd build && cpack -G DEB)
#
# gives build/wavmend_VERSION_ARCH.deb, installed below /usr. Nothing is listed here: the
# package holds exactly the files of the install rules, so a command, page or completion
# that gains an install rule is in the package without a change to this file.
#
# Depends comes from dpkg-shlibdeps (Debian package dpkg-dev), which reads the libraries
# the binaries are linked with (the C library, OpenSSL's libcrypto for wavmend-safe) and
# names their packages as this release of Debian calls them.

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "wavmend")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "The wavmend developers")
set(CPACK_PACKAGE_CONTACT "The wavmend developers <wavmend@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "remove one-sample pops from 16-bit stereo 44100 Hz WAVE files")
set(CPACK_PACKAGE_DESCRIPTION
    "wavmend finds pops, isolated one-sample clicks such as those on tracks read from
audio compact discs, in 16-bit stereo 44100 Hz WAVE files and repairs them in place.
wavmend-safe runs it over whole albums with an undo journal, a label track and a
review page per track.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "sound")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bash-completion")
find_program(WAVMEND_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(WAVMEND_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  message(STATUS "dpkg-shlibdeps not found (Debian package dpkg-dev): "
                 "a package built now names no library it depends on")
endif()

include(CPack)
