#pragma once

// Marks functions that run on the audio thread. Under clang this lets the compiler check what they call and,
// with -fsanitize=realtime, makes every allocation, lock or system call inside them a reported error.
#if defined(__clang__) && defined(__has_cpp_attribute)
#if __has_cpp_attribute(clang::nonblocking)
#define CALMORA_NONBLOCKING [[clang::nonblocking]]
#endif
#endif
#ifndef CALMORA_NONBLOCKING
#define CALMORA_NONBLOCKING
#endif
