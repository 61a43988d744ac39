// The driver's version text (33 characters and its NUL: major.minor.micro.build, a blank, a build tag)
// and its build identifier, fixed at build time.
#pragma once

#define NRV_DRIVER_VERSION_TEXT "3.2.6.1212 pinnacles@a1b2c3d4e5f0"
#define NRV_BUILD_ID "5f0d3c9a81b7e2264a1c9e7b30d48f56a2e9c174"
