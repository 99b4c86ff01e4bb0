// The platform a build names in its platform marker ("$VarkelPlatform: <name> $"),
// which peers read to learn what the program runs on: "<arch>_<opsys>", the
// architecture the compiler targets and "Linux".  The documented default on
// x86-64 is "x86_64_Linux".  A build that must name another platform
// defines VARKEL_BUILD_PLATFORM_NAME (as a string literal) when compiling.
//
// The name is a literal so that the marker holding it is a constant in the
// program file, where the marker scanners find it.
#pragma once

#ifndef VARKEL_BUILD_PLATFORM_NAME
#if defined(__x86_64__)
#define VARKEL_BUILD_PLATFORM_NAME "x86_64_Linux"
#elif defined(__aarch64__)
#define VARKEL_BUILD_PLATFORM_NAME "aarch64_Linux"
#elif defined(__i386__)
#define VARKEL_BUILD_PLATFORM_NAME "x86_Linux"
#else
#error "Unknown architecture: define VARKEL_BUILD_PLATFORM_NAME"
#endif
#endif
