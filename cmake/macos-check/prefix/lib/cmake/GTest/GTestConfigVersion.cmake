# Headers only, whatever version the host has.
set(PACKAGE_VERSION 0)
set(PACKAGE_VERSION_COMPATIBLE TRUE)
