// How the library's one entry point is exported on each build.
#pragma once

#if defined(_WIN32)
#define XKV_EXPORT extern "C" __declspec(dllexport)
#else
#define XKV_EXPORT extern "C" __attribute__((visibility("default")))
#endif
