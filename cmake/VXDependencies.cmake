# Every outside library, found once, as an imported target named vxdep::<name>.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)

function(vx_pkg name)
    pkg_check_modules(${name} QUIET IMPORTED_TARGET GLOBAL ${ARGN})
    if(${name}_FOUND)
        add_library(vxdep::${name} ALIAS PkgConfig::${name})
    else()
        message(STATUS "optional dependency ${name} (${ARGN}) not found")
    endif()
endfunction()

vx_pkg(utf8proc libutf8proc)
vx_pkg(gnutls gnutls)
vx_pkg(nettle nettle hogweed)
vx_pkg(lz4 liblz4)
vx_pkg(ngtcp2 libngtcp2 libngtcp2_crypto_gnutls)
vx_pkg(x264 x264)
vx_pkg(avcodec libavcodec libavutil)
vx_pkg(fdkaac fdk-aac)
vx_pkg(pulse libpulse)
vx_pkg(xcb xcb xcb-shm xcb-damage xcb-randr xcb-xfixes xcb-xtest xcb-screensaver xcb-image xcb-xkb)
# Tests only: cursors with translucent pixels.
vx_pkg(xcbrender xcb-render)
vx_pkg(xkbcommon xkbcommon xkbcommon-x11)
vx_pkg(atspi atspi-2)
vx_pkg(dbus dbus-1)
vx_pkg(avahi avahi-client)
vx_pkg(turbojpeg libturbojpeg)
vx_pkg(heif libheif)
vx_pkg(png libpng)
vx_pkg(tiff libtiff-4)
vx_pkg(qrencode libqrencode)
vx_pkg(curl libcurl)
vx_pkg(nlgenl libnl-3.0 libnl-genl-3.0)
vx_pkg(yuv libyuv)
vx_pkg(zlib zlib)
# Tests only: text drawn as an application draws it.
vx_pkg(cairo cairo cairo-xcb fontconfig)

# libyuv ships no pkg-config file on Debian 12.
if(NOT TARGET vxdep::yuv)
    find_path(YUV_INCLUDE_DIR libyuv.h)
    find_library(YUV_LIBRARY yuv)
    if(YUV_INCLUDE_DIR AND YUV_LIBRARY)
        add_library(vxdep_yuv INTERFACE)
        target_include_directories(vxdep_yuv INTERFACE ${YUV_INCLUDE_DIR})
        target_link_libraries(vxdep_yuv INTERFACE ${YUV_LIBRARY})
        add_library(vxdep::yuv ALIAS vxdep_yuv)
    endif()
endif()

find_package(nlohmann_json 3 REQUIRED)
# Asio is header-only (standalone, from libasio-dev).
add_library(vxdep_asio INTERFACE)
# Without ASIO_DISABLE_STD_ALIGNED_ALLOC, Asio's handler allocator picks aligned_alloc or operator
# new depending on whether a libstdc++ header came before the first Asio header, so two files
# could allocate and free the same block differently.
target_compile_definitions(vxdep_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
    ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(vxdep_asio INTERFACE Threads::Threads)
add_library(vxdep::asio ALIAS vxdep_asio)

# The device's WebSocket channel: Beast (header-only Boost) on Boost.Asio, with OpenSSL for wss.
# Only the device's side signals over it (the tools and the tests): no program of the package
# does, and its build does not look for them.
# Boost's own package file: CMake 3.30 retires the FindBoost module, and Debian ships the file.
if(VX_WITH_TOOLS)
    find_package(Boost 1.74 QUIET CONFIG)
    find_package(OpenSSL QUIET)
endif()
if(Boost_FOUND AND OpenSSL_FOUND)
    add_library(vxdep_beast INTERFACE)
    target_link_libraries(vxdep_beast INTERFACE Boost::headers OpenSSL::SSL OpenSSL::Crypto
        Threads::Threads)
    # Boost.System is header-only; nothing of Boost needs linking.
    target_compile_definitions(vxdep_beast INTERFACE BOOST_ASIO_NO_DEPRECATED)
    add_library(vxdep::beast ALIAS vxdep_beast)
else()
    message(STATUS "optional dependency beast (Boost headers, OpenSSL) not found")
endif()

if(VX_TESTS)
    find_package(GTest REQUIRED)
endif()
if(VX_BENCH)
    find_package(benchmark REQUIRED)
endif()
