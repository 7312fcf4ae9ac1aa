// The Windows plugin carries the packed bitmap encoder that the picture
// conversion writes with; natively the platform layer's library provides it.
#if defined(_WIN32)
#include "platform/dib_format.cpp"
#endif
