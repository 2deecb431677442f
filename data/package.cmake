# SPDX-License-Identifier: GPL-3.0-or-later
# The Debian package, made by "scripts/package" (cpack -G DEB in a Release build of its own) of
# what "cmake --install" puts under /usr. Its dependencies are found from the program itself
# (dpkg-shlibdeps), plus what the program loads by name rather than links.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorela)
set(CPACK_PACKAGE_VENDOR "The Vorela authors")
set(CPACK_PACKAGE_CONTACT "The Vorela authors <authors@vorela.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "point-to-point internet telephone")
set(CPACK_PACKAGE_DESCRIPTION
    "Vorela carries live speech between two computers over UDP, with no server in\n"
    "between: both people start it, one types the other computer's IPv4 address\n"
    "and presses Call, and the other copy answers by itself. Speech is coded as\n"
    "GSM 6.10 or 8-bit PCM, and the program talks only to the computer it is in a\n"
    "call with. It uses UDP port 8000.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # vorela_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://vorela.example.org/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt loads its platform plugins by name: without a display the program draws its window off
# screen, and that plugin is not in the libraries it links.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
# Calls need a sound server; a desktop has one already, a server may not want one.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "pipewire-pulse | pulseaudio")
include(CPack)
